/*
 * Carries the command line text and compare option that make() takes from an XML document. No
 * comparison happens in this class; it hands both values out through const accessors.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/XmlBasedContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/xml/XmlDocument.h"

namespace zv {

// Process filter: compares the command line with `commandline` by the compare option code.
class CommandlineFilterContract final : public ContractOf<CommandlineFilterContract> {
 public:
  static constexpr std::string_view kTypeName = "CommandlineFilterContract";
  static constexpr std::string_view kClientId = "6711EB0C-8765-4159-945D-2FBBB619DD1A";

  static std::expected<CommandlineFilterContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

  const std::string& commandline() const { return commandline_; }
  std::int64_t option() const { return option_; }

 private:
  explicit CommandlineFilterContract(BaseProperties base) : ContractOf(std::move(base)) {}

  std::string commandline_;
  // Kept as a plain 64-bit number, not an enum, so code that reads option() has to cope with
  // values it does not know.
  std::int64_t option_ = 0;
};

}  // namespace zv
