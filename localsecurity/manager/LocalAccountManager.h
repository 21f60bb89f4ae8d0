#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/security/SecurityIdentifier.h"
#include "localsecurity/accounts/GlobalPasswordPolicy.h"
#include "localsecurity/accounts/LocalAccount.h"

namespace zv::localsecurity {

// The daemon's one gateway to the machine's local users and groups: every command reads
// accounts through it. Lookups never fail: a missing account and a directory that cannot be
// read are both "none" (the latter logged).
class LocalAccountManager {
 public:
  using User = std::shared_ptr<const LocalUserAccount>;
  using Group = std::shared_ptr<const LocalGroupAccount>;

  virtual ~LocalAccountManager() = default;

  virtual User localUserAccount(const std::string& name) = 0;
  virtual User localUserAccount(std::int64_t userId) = 0;
  // By relative identifier: the user id it names under the machine identifier, else the first
  // user whose identifier ends in it.
  virtual User localUserAccountWithRelativeId(std::int64_t relativeId) = 0;
  // Every local user (group), in the directory's order.
  virtual std::vector<User> userAccounts() = 0;
  virtual Group localGroupAccount(const std::string& name) = 0;
  virtual Group localGroupAccountWithRelativeId(std::int64_t relativeId) = 0;
  virtual std::vector<Group> groupAccounts() = 0;
  // The machine's global password policy; nothing when the machine has none to read.
  virtual std::optional<GlobalPasswordPolicy> globalPasswordPolicy() = 0;
  // The machine's account domain identifier: every local account's identifier lies below it.
  virtual const SecurityIdentifier& systemSID() const = 0;
};

}  // namespace zv::localsecurity
