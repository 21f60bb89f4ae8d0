#pragma once

#include <filesystem>
#include <string_view>

#include "base/contracts/model/XmlBasedContract.h"

namespace zv {

// A contract that decides whether a file or folder passes it. The file inventory daemon holds
// filters as contracts of this kind, so a filter is always a client item contract as well.
class FilterContract : public XmlBasedContract {
 public:
  virtual bool filterApplies(const std::filesystem::path& path) const = 0;

 protected:
  using XmlBasedContract::XmlBasedContract;

  // For filters that only the enforcement framework evaluates: logs "<type> invoked
  // unexpectedly." on the contract information log and answers false.
  static bool invokedUnexpectedly(std::string_view typeName);
};

}  // namespace zv
