#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "base/config/identity/SystemConfig.h"
#include "localsecurity/accounts/AccountIdentifiers.h"
#include "localsecurity/manager/LocalAccountManager.h"
#include "localsecurity/manager/ServiceAccount.h"
#include "platform/directory/AccountChanges.h"
#include "platform/directory/Directory.h"
#include "platform/log/Logger.h"

namespace zv::localsecurity {

// Why the manager cannot be made: a node that does not open, or no machine identifier.
struct LocalAccountManagerError {
  std::string description;
};

// The local account manager over the local account files. Accounts are read from the local
// node; each record built names the machine by the system configuration's host and computer
// names, fixed when the manager is made. The machine identifier is found once; the
// administrators group's id at each reading. The global password policy comes from the
// password settings under the account root (PasswordPolicySettings). Changes go through the
// account changes of the platform layer; an administrator's credentials, and the service
// account's where they stand in for node credentials, are checked there first. Linux disk keys
// belong to no account, so there is no Secure Token: its status is false and a grant does
// nothing, each with an info line.
class MacLocalAccountManager final : public LocalAccountManager {
 public:
  using Error = LocalAccountManagerError;

  static std::expected<std::shared_ptr<MacLocalAccountManager>, Error> make(
      SystemConfig systemConfig, std::shared_ptr<ServiceAccount> serviceAccount,
      std::shared_ptr<platform::AccountChanges> accountChanges, std::filesystem::path accountRoot,
      platform::DirectoryService& directory = platform::directoryService());

  User localUserAccount(const std::string& name) override;
  User localUserAccount(std::int64_t userId) override;
  User localUserAccountWithRelativeId(std::int64_t relativeId) override;
  std::vector<User> userAccounts() override;
  Group localGroupAccount(const std::string& name) override;
  Group localGroupAccountWithRelativeId(std::int64_t relativeId) override;
  std::vector<Group> groupAccounts() override;
  // A user whose primary group this is counts as a member.
  UsersAndMembers usersAndMembers(const LocalGroupAccount& group) override;
  std::optional<GlobalPasswordPolicy> globalPasswordPolicy() override;
  const SecurityIdentifier& systemSID() const override { return systemSID_; }

  bool createLocalUser(const std::string& name, const std::optional<std::string>& password,
                       const std::optional<std::string>& homeDirectory) override;
  Changed<> removeLocalUser(const std::string& name, const std::string& adminUser,
                            const std::string& adminPassword) override;
  Changed<> setPassword(const std::string& password, const std::string& accountName) override;
  Changed<> setPassword(const std::string& password, const std::string& accountName,
                        const std::string& adminUser, const std::string& adminPassword) override;
  std::size_t maximumPasswordLength() const override;
  std::optional<std::string> storedPasswordHash(const std::string& accountName) override;
  bool acceptsPasswordHash(const std::string& hash) const override;
  Changed<> restorePasswordHash(const std::string& accountName, const std::string& hash) override;
  Changed<> createLocalGroup(const std::string& name) override;
  Changed<> createLocalGroup(const std::string& name, std::int64_t groupId) override;
  Changed<> addLocalUser(const std::string& accountName, const std::string& group) override;
  Changed<> removeLocalUser(const std::string& accountName, const std::string& group) override;
  void enableLocalUser(const std::string& accountName) override;
  void disableLocalUser(const std::string& accountName) override;
  bool validateLocalUser(const std::string& accountName, const std::string& password) override;
  Changed<> setLocalUser(const std::string& accountName, const std::string& property,
                         const std::string& value) override;
  bool supportsSecureToken() const override { return false; }
  bool isSecureTokenEnabled(const LocalUserAccount& account) override;
  void enableSecureToken(const LocalUserAccount& account, const std::string& password,
                         const std::string& adminUser, const std::string& adminPassword) override;
  Changed<User> makeServiceAccount(ServiceAccount& serviceAccount, const std::string& adminUser,
                                   const std::string& adminPassword) override;
  User updateServiceAccount(const User& account, const std::string& adminUser,
                            const std::string& adminPassword) override;

  // The attribute that hides an account from log-in screens.
  static constexpr std::string_view kAttributeIsHidden = "IsHidden";

  const SystemConfig& systemConfig() const { return systemConfig_; }

 private:
  MacLocalAccountManager(SystemConfig systemConfig, std::shared_ptr<ServiceAccount> serviceAccount,
                         std::shared_ptr<platform::AccountChanges> accountChanges,
                         std::filesystem::path accountRoot,
                         std::shared_ptr<platform::DirectoryNode> rootNode,
                         std::shared_ptr<platform::DirectoryNode> searchNode,
                         SecurityIdentifier systemSID);

  // The conversions of one reading, with the administrators group as it is now.
  AccountIdentifiers identifiers() const;
  User userFrom(const platform::DirectoryRecord& record) const;
  Group groupFrom(const platform::DirectoryRecord& record) const;
  // Whether the administrator may act: the password right, unexpired, an administrator.
  bool administratorAccepted(const std::string& adminUser, const std::string& adminPassword);
  Changed<> changeMembership(const std::string& accountName, const std::string& group, bool add);
  // The first user id from 501 to 599 that no user has.
  std::optional<std::int64_t> nextAvailableUserId();

  platform::Logger logger_;
  SystemConfig systemConfig_;
  std::shared_ptr<ServiceAccount> serviceAccount_;
  std::shared_ptr<platform::AccountChanges> accountChanges_;
  std::filesystem::path accountRoot_;
  // The local nodes (every lookup) and the authentication search path.
  std::shared_ptr<platform::DirectoryNode> rootNode_;
  std::shared_ptr<platform::DirectoryNode> searchNode_;
  SecurityIdentifier systemSID_;
};

}  // namespace zv::localsecurity
