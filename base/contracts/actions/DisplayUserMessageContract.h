/*
 * Carries the texts and numbers of a message window from XML to the code that shows it. make()
 * sets them all in one pass, and afterwards they are reachable only through const accessors.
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

// Action: the content of a message window. A time-out of 0 means none.
class DisplayUserMessageContract final : public ContractOf<DisplayUserMessageContract> {
 public:
  static constexpr std::string_view kTypeName = "DisplayUserMessageContract";
  static constexpr std::string_view kClientId = "4AD83075-A8EE-423E-BF02-2B2BC4D891D7";

  static std::expected<DisplayUserMessageContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

  const std::string& message() const { return message_; }
  const std::string& title() const { return title_; }
  std::int64_t timeout() const { return timeout_; }
  // Kept as a plain number, with no mapping to an enumeration, so a reader must be ready for
  // values it does not know.
  std::int64_t iconType() const { return iconType_; }

 private:
  explicit DisplayUserMessageContract(BaseProperties base) : ContractOf(std::move(base)) {}

  std::string message_;
  std::string title_;
  // The initial 0 agrees with the rule above, so a contract has no time-out until make() stores
  // one.
  std::int64_t timeout_ = 0;
  std::int64_t iconType_ = 0;
};

}  // namespace zv
