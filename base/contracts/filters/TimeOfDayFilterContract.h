/*
 * Declares a contract that holds no times and has no match test, so callers get only its base
 * properties from it.
 */
#pragma once

#include <expected>
#include <string_view>

#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/XmlBasedContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/xml/XmlDocument.h"

namespace zv {

// Filter evaluated by the enforcement framework alone; read for its name and id.
class TimeOfDayFilterContract final : public ContractOf<TimeOfDayFilterContract> {
 public:
  static constexpr std::string_view kTypeName = "TimeOfDayFilterContract";
  static constexpr std::string_view kClientId = "9399E20C-575B-4F33-9B4B-815EE5D68BC0";

  // Reports unreadable base properties as an error instead of returning a partly filled contract.
  static std::expected<TimeOfDayFilterContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

 private:
  // Private, which leaves make() as the way to build one from a document.
  explicit TimeOfDayFilterContract(BaseProperties base) : ContractOf(std::move(base)) {}
};

}  // namespace zv
