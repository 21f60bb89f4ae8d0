#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/contracts/XmlBasedContract.h"

namespace qel {

// A plain notification: title, text, display time and icon kind, whose meanings the program
// that shows it fixes.
class DisplayUserMessageContract final : public XmlBasedContract,
                                         public IApplicationActionContract {
 public:
  static constexpr std::string_view kTypeName = "DisplayUserMessageContract";
  static constexpr std::string_view kRootPath = "/DisplayUserMessageContract/";
  static constexpr std::string_view kClientGuid = "{4AD83075-A8EE-423E-BF02-2B2BC4D891D7}";
  static const ContractTypeDescriptor& type();
  const ContractTypeDescriptor& contractType() const override { return type(); }

  std::optional<std::string> Message;
  std::optional<std::string> Title;
  std::int64_t Timeout = 0;
  std::int64_t IconType = 0;
};

}  // namespace qel
