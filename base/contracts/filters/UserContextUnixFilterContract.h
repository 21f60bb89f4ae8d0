/*
 * Declares a contract that carries the settings of a user test without performing it: make() fills
 * the fields once, and the accessors hand them out unchanged.
 */
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/XmlBasedContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/xml/XmlDocument.h"

namespace zv {

// Process filter on the user's local accounts and groups.
class UserContextUnixFilterContract final : public ContractOf<UserContextUnixFilterContract> {
 public:
  static constexpr std::string_view kTypeName = "UserContextUnixFilterContract";
  static constexpr std::string_view kClientId = "4D79780B-58D0-4ADE-B84A-52F712AF4137";

  // Only unreadable base properties are returned as an error by this function.
  static std::expected<UserContextUnixFilterContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

  bool isAllRequired() const { return isAllRequired_; }
  // Only reports the setting. The name lists are not inverted by it, so whoever evaluates the
  // filter has to apply it.
  bool isNegativeMatch() const { return isNegativeMatch_; }
  // Refers to the contract's own list, so the contract has to outlive the reference.
  const std::vector<std::string>& specificLocalAccountNames() const {
    return specificLocalAccountNames_;
  }
  const std::vector<std::string>& specificLocalGroupNames() const {
    return specificLocalGroupNames_;
  }

 private:
  explicit UserContextUnixFilterContract(BaseProperties base) : ContractOf(std::move(base)) {}

  // The false values hold only until make() overwrites both flags with what the reader returns.
  bool isAllRequired_ = false;
  bool isNegativeMatch_ = false;
  std::vector<std::string> specificLocalAccountNames_;
  std::vector<std::string> specificLocalGroupNames_;
};

}  // namespace zv
