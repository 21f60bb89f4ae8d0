#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "base/config/identity/SystemConfig.h"
#include "localsecurity/accounts/AccountIdentifiers.h"
#include "localsecurity/manager/LocalAccountManager.h"
#include "localsecurity/manager/ServiceAccount.h"
#include "localsecurity/manager/ToolRunner.h"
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
// password settings under the account root (PasswordPolicySettings).
class MacLocalAccountManager final : public LocalAccountManager {
 public:
  using Error = LocalAccountManagerError;

  static std::expected<std::shared_ptr<MacLocalAccountManager>, Error> make(
      SystemConfig systemConfig, std::shared_ptr<ServiceAccount> serviceAccount,
      std::shared_ptr<const ToolRunning> toolRunner, std::filesystem::path accountRoot,
      platform::DirectoryService& directory = platform::directoryService());

  User localUserAccount(const std::string& name) override;
  User localUserAccount(std::int64_t userId) override;
  User localUserAccountWithRelativeId(std::int64_t relativeId) override;
  std::vector<User> userAccounts() override;
  Group localGroupAccount(const std::string& name) override;
  Group localGroupAccountWithRelativeId(std::int64_t relativeId) override;
  std::vector<Group> groupAccounts() override;
  std::optional<GlobalPasswordPolicy> globalPasswordPolicy() override;
  const SecurityIdentifier& systemSID() const override { return systemSID_; }

  const SystemConfig& systemConfig() const { return systemConfig_; }

 private:
  MacLocalAccountManager(SystemConfig systemConfig, std::shared_ptr<ServiceAccount> serviceAccount,
                         std::shared_ptr<const ToolRunning> toolRunner,
                         std::filesystem::path accountRoot,
                         std::shared_ptr<platform::DirectoryNode> rootNode,
                         std::shared_ptr<platform::DirectoryNode> searchNode,
                         SecurityIdentifier systemSID);

  // The conversions of one reading, with the administrators group as it is now.
  AccountIdentifiers identifiers() const;
  User userFrom(const platform::DirectoryRecord& record) const;
  Group groupFrom(const platform::DirectoryRecord& record) const;

  platform::Logger logger_;
  SystemConfig systemConfig_;
  std::shared_ptr<ServiceAccount> serviceAccount_;
  std::shared_ptr<const ToolRunning> toolRunner_;
  std::filesystem::path accountRoot_;
  // The local nodes (every lookup) and the authentication search path.
  std::shared_ptr<platform::DirectoryNode> rootNode_;
  std::shared_ptr<platform::DirectoryNode> searchNode_;
  SecurityIdentifier systemSID_;
};

}  // namespace zv::localsecurity
