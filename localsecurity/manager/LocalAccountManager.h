#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/security/SecurityIdentifier.h"
#include "localsecurity/accounts/GlobalPasswordPolicy.h"
#include "localsecurity/accounts/LocalAccount.h"
#include "localsecurity/manager/AccountChangeError.h"
#include "localsecurity/manager/ServiceAccount.h"

namespace zv::localsecurity {

// The daemon's one gateway to the machine's local users and groups: every command reads and
// changes accounts through it. Lookups never fail: a missing account and a directory that
// cannot be read are both "none" (the latter logged). Changes that act in an administrator's
// name check the administrator's password first; no password is ever logged.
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
  // Every local user, and the short names of the group's members as the system counts them
  // (those it lists and, on a system where a user's primary group is a membership, those users
  // after them), from one reading of the users.
  struct UsersAndMembers {
    std::vector<User> users;
    std::vector<std::string> memberNames;
  };
  virtual UsersAndMembers usersAndMembers(const LocalGroupAccount& group) {
    return {userAccounts(), group.members()};
  }
  // The machine's global password policy; nothing when the machine has none to read.
  virtual std::optional<GlobalPasswordPolicy> globalPasswordPolicy() = 0;
  // The machine's account domain identifier: every local account's identifier lies below it.
  virtual const SecurityIdentifier& systemSID() const = 0;

  template <typename T = void>
  using Changed = std::expected<T, AccountChangeError>;

  // A new user, locked until a password is set; false (logged) when it could not be made.
  virtual bool createLocalUser(const std::string& name, const std::optional<std::string>& password,
                               const std::optional<std::string>& homeDirectory) = 0;
  // Removes the user in the administrator's name; a user that does not exist is no error.
  virtual Changed<> removeLocalUser(const std::string& name, const std::string& adminUser,
                                    const std::string& adminPassword) = 0;
  // Through the service account while it is valid and its password can be read, else directly.
  virtual Changed<> setPassword(const std::string& password, const std::string& accountName) = 0;
  // In the name of an administrator whose password is checked first.
  virtual Changed<> setPassword(const std::string& password, const std::string& accountName,
                                const std::string& adminUser, const std::string& adminPassword) = 0;
  // The longest password this machine can store; a longer one could never be set.
  virtual std::size_t maximumPasswordLength() const = 0;
  // The user's stored password as its hash (a lock included), so that a change can be undone;
  // nothing (logged) when it has none or it cannot be read.
  virtual std::optional<std::string> storedPasswordHash(const std::string& accountName) = 0;
  // Whether the account files take the text back as a stored password (a hash or a lock, never
  // an empty field): only such a recorded one is ever put back.
  virtual bool acceptsPasswordHash(const std::string& hash) const = 0;
  // Puts back what storedPasswordHash() gave, with the daemon's own rights: it only ever undoes
  // a change of the daemon's own.
  virtual Changed<> restorePasswordHash(const std::string& accountName,
                                        const std::string& hash) = 0;
  // With the lowest free group id from 501.
  virtual Changed<> createLocalGroup(const std::string& name) = 0;
  virtual Changed<> createLocalGroup(const std::string& name, std::int64_t groupId) = 0;
  virtual Changed<> addLocalUser(const std::string& accountName, const std::string& group) = 0;
  virtual Changed<> removeLocalUser(const std::string& accountName, const std::string& group) = 0;
  // Failures are logged.
  virtual void enableLocalUser(const std::string& accountName) = 0;
  virtual void disableLocalUser(const std::string& accountName) = 0;
  // Whether the password is the user's (no administrator test).
  virtual bool validateLocalUser(const std::string& accountName, const std::string& password) = 0;
  // One attribute (full name, user id or "IsHidden") in the service account's name.
  virtual Changed<> setLocalUser(const std::string& accountName, const std::string& property,
                                 const std::string& value) = 0;

  // Secure Tokens: whether this machine's accounts can hold one at all. Where they cannot, the
  // status is false and a grant does nothing.
  virtual bool supportsSecureToken() const = 0;
  virtual bool isSecureTokenEnabled(const LocalUserAccount& account) = 0;
  virtual void enableSecureToken(const LocalUserAccount& account, const std::string& password,
                                 const std::string& adminUser,
                                 const std::string& adminPassword) = 0;
  // Creates the service account with an administrator's credentials and brings it into shape.
  virtual Changed<User> makeServiceAccount(ServiceAccount& serviceAccount,
                                           const std::string& adminUser,
                                           const std::string& adminPassword) = 0;
  // Brings an existing service account into shape: its user id kept, a member of the
  // administrators group, hidden, without picture. Logs and goes on at every step.
  virtual User updateServiceAccount(const User& account, const std::string& adminUser,
                                    const std::string& adminPassword) = 0;
};

}  // namespace zv::localsecurity
