/*
 * Holds what the server says about one local group as plain values, filled once by make and then
 * offered through const accessors. The six lists are kept apart exactly as they were read. Nothing
 * here merges them, removes duplicates or decides which list wins when an account is in several,
 * so that is left to the code that uses them.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/contracts/model/ClientItemIdResolver.h"
#include "base/contracts/model/XmlBasedContract.h"
#include "base/contracts/model/XmlBasedContractError.h"
#include "base/contracts/resources/BuiltinAccount.h"
#include "base/contracts/resources/ProvisionedAccount.h"
#include "base/xml/XmlDocument.h"

namespace zv {

// One local group that the local security daemon provisions, with three pairs of member lists:
// accounts to include, to exclude and to leave alone.
class ProvisionedUserGroupResourceContract final
    : public ContractOf<ProvisionedUserGroupResourceContract> {
 public:
  static constexpr std::string_view kTypeName = "ProvisionedUserGroupResourceContract";
  static constexpr std::string_view kClientId = "2c8cdd57-ceac-4321-ad63-611e2c92231d";

  // Fails only when the base properties cannot be read. A missing list is empty, and malformed
  // list entries are logged and left out, so a contract may hold fewer accounts than its document.
  static std::expected<ProvisionedUserGroupResourceContract, XmlBasedContractError> make(
      const XmlDocument& document, const ClientItemIdResolver& resolver);

  const std::string& accountDescription() const { return accountDescription_; }
  const std::string& accountName() const { return accountName_; }
  bool exactMembership() const { return exactMembership_; }
  bool includePrimaryUser() const { return includePrimaryUser_; }
  std::int64_t relativeId() const { return relativeId_; }
  // The list accessors return references into this object, so they must not be kept longer than
  // the contract itself.
  const std::vector<BuiltinAccount>& includeBuiltinUsers() const { return includeBuiltinUsers_; }
  const std::vector<ProvisionedAccount>& includeProvisionedUsers() const {
    return includeProvisionedUsers_;
  }
  const std::vector<BuiltinAccount>& excludeBuiltinUsers() const { return excludeBuiltinUsers_; }
  const std::vector<ProvisionedAccount>& excludeProvisionedUsers() const {
    return excludeProvisionedUsers_;
  }
  const std::vector<BuiltinAccount>& ignoreBuiltinUsers() const { return ignoreBuiltinUsers_; }
  const std::vector<ProvisionedAccount>& ignoreProvisionUsers() const {
    return ignoreProvisionUsers_;
  }

 private:
  // Sets only the base part and leaves the rest at its defaults. Being private, it makes make the
  // way to build a contract from a document.
  explicit ProvisionedUserGroupResourceContract(BaseProperties base)
      : ContractOf(std::move(base)) {}

  std::string accountDescription_;
  std::string accountName_;
  // The initializers give the flags and the identifier a definite value before make assigns them.
  bool exactMembership_ = false;
  bool includePrimaryUser_ = false;
  std::int64_t relativeId_ = 0;
  std::vector<BuiltinAccount> includeBuiltinUsers_;
  std::vector<ProvisionedAccount> includeProvisionedUsers_;
  std::vector<BuiltinAccount> excludeBuiltinUsers_;
  std::vector<ProvisionedAccount> excludeProvisionedUsers_;
  std::vector<BuiltinAccount> ignoreBuiltinUsers_;
  std::vector<ProvisionedAccount> ignoreProvisionUsers_;
};

}  // namespace zv
