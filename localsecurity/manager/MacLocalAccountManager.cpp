#include "localsecurity/manager/MacLocalAccountManager.h"

#include "base/security/AccountSecurityIdentifiers.h"
#include "localsecurity/LocalSecurityLog.h"
#include "localsecurity/accounts/LocalMacAccounts.h"
#include "localsecurity/accounts/PasswordPolicySettings.h"
#include "localsecurity/accounts/RecordLookups.h"

namespace zv::localsecurity {

std::expected<std::shared_ptr<MacLocalAccountManager>, MacLocalAccountManager::Error>
MacLocalAccountManager::make(SystemConfig systemConfig,
                             std::shared_ptr<ServiceAccount> serviceAccount,
                             std::shared_ptr<const ToolRunning> toolRunner,
                             std::filesystem::path accountRoot,
                             platform::DirectoryService& directory) {
  auto rootNode = directory.openNodeOfType(platform::DirectoryNodeType::localNodes);
  if (!rootNode) return std::unexpected(Error{rootNode.error().description});
  auto searchNode = directory.openNodeOfType(platform::DirectoryNodeType::authentication);
  if (!searchNode) return std::unexpected(Error{searchNode.error().description});
  // Every local account's identifier is this one followed by its relative identifier.
  auto systemSID = AccountSecurityIdentifiers::machineIdentifier();
  if (!systemSID) return std::unexpected(Error{systemSID.error().description()});
  return std::shared_ptr<MacLocalAccountManager>(new MacLocalAccountManager(
      std::move(systemConfig), std::move(serviceAccount), std::move(toolRunner),
      std::move(accountRoot), std::move(*rootNode), std::move(*searchNode), std::move(*systemSID)));
}

MacLocalAccountManager::MacLocalAccountManager(SystemConfig systemConfig,
                                               std::shared_ptr<ServiceAccount> serviceAccount,
                                               std::shared_ptr<const ToolRunning> toolRunner,
                                               std::filesystem::path accountRoot,
                                               std::shared_ptr<platform::DirectoryNode> rootNode,
                                               std::shared_ptr<platform::DirectoryNode> searchNode,
                                               SecurityIdentifier systemSID)
    : logger_(localSecurityLogger(LogCategory::accountManager)),
      systemConfig_(std::move(systemConfig)),
      serviceAccount_(std::move(serviceAccount)),
      toolRunner_(std::move(toolRunner)),
      accountRoot_(std::move(accountRoot)),
      rootNode_(std::move(rootNode)),
      searchNode_(std::move(searchNode)),
      systemSID_(std::move(systemSID)) {}

AccountIdentifiers MacLocalAccountManager::identifiers() const {
  return AccountIdentifiers(systemSID_,
                            AccountSecurityIdentifiers::administratorsGroupId(*rootNode_));
}

LocalAccountManager::User MacLocalAccountManager::userFrom(
    const platform::DirectoryRecord& record) const {
  return std::make_shared<LocalMacUserAccount>(record, systemConfig_.hostname(),
                                               systemConfig_.computerNameValue(), identifiers());
}

LocalAccountManager::Group MacLocalAccountManager::groupFrom(
    const platform::DirectoryRecord& record) const {
  return std::make_shared<LocalMacGroupAccount>(record, systemConfig_.hostname(),
                                                systemConfig_.computerNameValue(), identifiers());
}

LocalAccountManager::User MacLocalAccountManager::localUserAccount(const std::string& name) {
  logger_.debug("Getting account data for user {}.", name);
  if (auto record = RecordLookups::user(name, rootNode_)) return userFrom(*record);
  logger_.info("No record found for username {}", name);
  return nullptr;
}

LocalAccountManager::User MacLocalAccountManager::localUserAccount(std::int64_t userId) {
  logger_.debug("Getting account data for user with uid {}.", userId);
  if (auto record = RecordLookups::record(userId, platform::kRecordTypeUsers,
                                          platform::kAttributeUniqueID, rootNode_))
    return userFrom(*record);
  logger_.info("No record found for user with uid {}.", userId);
  return nullptr;
}

LocalAccountManager::User MacLocalAccountManager::localUserAccountWithRelativeId(
    std::int64_t relativeId) {
  logger_.debug("Getting account data for user with relativeId {}.", relativeId);
  const auto conversions = identifiers();
  const auto sid = systemSID_.appending(static_cast<std::uint32_t>(relativeId));
  // A relative identifier of a user of this machine names its user id; no scan follows then.
  if (const auto userId = sid ? conversions.userId(*sid) : std::nullopt)
    return localUserAccount(std::int64_t{*userId});
  for (auto& user : userAccounts())
    if (user->relativeId() == relativeId) return user;
  logger_.error("Could not find local user with relativeId {}", relativeId);
  return nullptr;
}

std::vector<LocalAccountManager::User> MacLocalAccountManager::userAccounts() {
  return LocalMacUserAccount::allUsers(rootNode_, systemConfig_.hostname(),
                                       systemConfig_.computerNameValue(), identifiers());
}

LocalAccountManager::Group MacLocalAccountManager::localGroupAccount(const std::string& name) {
  logger_.debug("Getting account data for group {}.", name);
  if (auto record = RecordLookups::group(name, rootNode_)) return groupFrom(*record);
  logger_.info("No record found for group {}", name);
  return nullptr;
}

LocalAccountManager::Group MacLocalAccountManager::localGroupAccountWithRelativeId(
    std::int64_t relativeId) {
  logger_.debug("Getting account data for group with relativeId {}.", relativeId);
  for (auto& group : groupAccounts())
    if (group->relativeId() == relativeId) return group;
  logger_.info("Could not find local group with relativeId {}", relativeId);
  return nullptr;
}

std::vector<LocalAccountManager::Group> MacLocalAccountManager::groupAccounts() {
  return LocalMacGroupAccount::allGroups(rootNode_, systemConfig_.hostname(),
                                         systemConfig_.computerNameValue(), identifiers());
}

std::optional<GlobalPasswordPolicy> MacLocalAccountManager::globalPasswordPolicy() {
  const auto settings = PasswordPolicySettings::read(accountRoot_);
  if (!settings) {
    logger_.debug("No password settings under {}: no etc/login.defs to read.",
                  accountRoot_.string());
    return std::nullopt;
  }
  return PasswordPolicySettings::policyOf(*settings);
}

}  // namespace zv::localsecurity
