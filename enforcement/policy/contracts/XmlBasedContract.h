#pragma once

#include <optional>
#include <string>

#include "platform/log/Logger.h"

namespace qel {

class ContractTypeDescriptor;
class IFilterContract;

// Base of every contract of the enforcement family: one client item read from the XML that the
// core daemon stores. A contract is filled while its type builds it and is handed out only as
// a const object afterwards, so it never changes and may be shared by concurrent evaluations.
// The daemon family's contract of the same name (zv::XmlBasedContract) is a separate thing.
class XmlBasedContract {
 public:
  virtual ~XmlBasedContract() = default;

  // The type that built the contract.
  virtual const ContractTypeDescriptor& contractType() const = 0;

  // Loggers shared by every contract of the process: "contract", and "tracecontract" for the
  // trace output.
  static const platform::Logger& log();
  static const platform::Logger& traceLog();

  // The name may be absent; the id is the item's id as its XML writes it (a contract without
  // one is never handed out).
  std::optional<std::string> Name;
  std::string ItemId;

  // The contract as a filter when its type built it as one, else nullptr (then ask with a
  // dynamic_cast): evaluations ask every filter of every policy, and the cast is not free.
  const IFilterContract* asBuiltFilter() const { return filter_.filter; }

 private:
  friend class ContractTypeDescriptor;
  // Never copied: a copy is another object.
  struct FilterFacet {
    const IFilterContract* filter = nullptr;
    FilterFacet() = default;
    FilterFacet(const FilterFacet&) {}
    FilterFacet& operator=(const FilterFacet&) { return *this; }
  };
  FilterFacet filter_;
};

}  // namespace qel
