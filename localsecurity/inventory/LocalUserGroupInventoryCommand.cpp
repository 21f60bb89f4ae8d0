/*
 * Fills one inventory event with the machine's local users and groups and the ties between them.
 * The computer's own rows are written first, then a resource for each accepted user, then one for
 * each accepted group, and the memberships last. That order is needed: a user's name can rule out
 * a group of the same name, and a membership needs both the group's resource and the user's
 * reference. The loops hand these on in maps keyed by account name, which live for one call.
 */
#include "localsecurity/inventory/LocalUserGroupInventoryCommand.h"

#include "base/config/names/DataLoadingType.h"
#include "localsecurity/LocalSecurityLog.h"
#include "localsecurity/LocalSecurityServices.h"
#include "localsecurity/inventory/LocalAccountResources.h"

namespace zv::localsecurity {

// Unreadable machine facts are the one failure returned to the caller. The transport and the
// account manager are moved in as shared pointers, so the command keeps its own share of the
// manager while it exists.
std::expected<std::unique_ptr<LocalUserGroupInventoryCommand>, SystemConfigError>
LocalUserGroupInventoryCommand::make(DependencyContainer& services, const Uuid& policyId) {
  auto configuration =
      services.resolve<AgentConfiguration>(LocalSecurityServiceKey::agentConfiguration);
  auto transport = services.resolve<EventTransporter>(LocalSecurityServiceKey::eventTransport);
  auto manager =
      services.resolve<LocalAccountManager>(LocalSecurityServiceKey::localAccountManager);
  auto systemConfig = SystemConfig::make();
  if (!systemConfig) return std::unexpected(systemConfig.error());
  return std::make_unique<LocalUserGroupInventoryCommand>(
      *configuration, std::move(transport), std::move(manager), std::move(*systemConfig), policyId);
}

LocalUserGroupInventoryCommand::LocalUserGroupInventoryCommand(
    AgentConfiguration& agentConfiguration, std::shared_ptr<const EventTransporter> eventTransport,
    std::shared_ptr<LocalAccountManager> localAccountManager, SystemConfig systemConfig,
    const Uuid& policyId)
    : LocalSecurityCommand(agentConfiguration, std::move(eventTransport),
                           DataLoadingType::defaultType(), policyId),
      localAccountManager_(std::move(localAccountManager)),
      systemConfig_(std::move(systemConfig)),
      logger_(localSecurityLogger(LogCategory::inventory)) {}

bool LocalUserGroupInventoryCommand::inventoryLocalAccounts() {
  logger_.info("Starting local user and group inventory.");
  // Account names to the references of their resources; group names to their members.
  std::unordered_map<std::string, int> userResources;
  // Groups keep the whole resource, not just its reference as users do, because the last loop
  // still has to open the membership collection on it.
  std::unordered_map<std::string, ResourceInventory> groupResources;
  GroupMembers groupMembers;

  addComputerPasswordSettings();
  // The computer's links of one kind, made with its first link and kept for the run.
  auto& computer = event().thisResource();
  // Empty until the first link of their kind, so a run that accepts no user, or no group, does not
  // ask for that collection at all.
  std::optional<ResourceAssociations> computerUsers;
  std::optional<ResourceAssociations> computerGroups;
  const auto link = [&](std::optional<ResourceAssociations>& links, const Uuid& kind, int ref) {
    if (!links) links = computer.resourceData().parentResourceAssociations()[kind];
    links->addAssociation(ref);
  };

  for (const auto& user : localAccountManager_->userAccounts()) {
    // The first user of a name wins. A name enters the map only at the end of the loop body, so a
    // user skipped for its missing identifier does not block a later one of the same name that has
    // one.
    if (userResources.contains(user->accountName())) continue;
    if (user->securityId() == SecurityIdentifier::null()) {
      logger_.notice("Skipping account {} because it does not have a valid SID",
                     user->accountName());
      continue;
    }
    logger_.debug("Adding local user {}", user->accountName());
    const auto resource = inventoryLocalUser(*user);
    link(computerUsers, LocalAccountIdentifiers::computerLocalUserAssociation(),
         resource.resourceRef());
    userResources.emplace(user->accountName(), resource.resourceRef());
  }

  for (const auto& group : localAccountManager_->groupAccounts()) {
    // With an inventoried user "anna", a group "anna" is passed over, while the group that carries
    // the administrators identifier goes on even when a user has its name. The map holds accepted
    // users only, so a skipped user's name does not hold a group back.
    if (userResources.contains(group->accountName()) &&
        group->securityId() != SecurityIdentifier::administrators()) {
      logger_.debug(
          "Not adding local group {} because the account resource map contains a key for it.",
          group->accountName());
      continue;
    }
    if (group->securityId() == SecurityIdentifier::null()) {
      logger_.notice("Skipping group {} because it does not have a valid SID",
                     group->accountName());
      continue;
    }
    logger_.debug("Adding local group {}", group->accountName());
    // Nothing comes back for a repeated group name, so only the first such group is linked to the
    // computer and kept for the membership step.
    if (auto resource = addLocalGroupAccountResource(*group, groupMembers)) {
      link(computerGroups, LocalAccountIdentifiers::computerLocalGroupAssociation(),
           resource->resourceRef());
      groupResources.emplace(group->accountName(), std::move(*resource));
    }
  }

  // The map is unordered, so groups get their members in no fixed order; their ties to the
  // computer were already made in the directory's order above.
  for (const auto& [groupName, members] : groupMembers) {
    if (members.empty()) continue;
    logger_.debug("Adding members for local group {}", groupName);
    const auto found = groupResources.find(groupName);
    if (found == groupResources.end()) {
      logger_.info("Group {} unexpectedly missing from group resource map", groupName);
      continue;
    }
    auto memberships =
        found->second.resourceData()
            .parentResourceAssociations()[LocalAccountIdentifiers::groupMembershipAssociation()];
    for (const auto& member : members) {
      logger_.debug("Adding member user {}", member);
      // A member that was skipped above, or that is no local user, has no reference to point at
      // and leaves only a debug line.
      if (const auto user = userResources.find(member); user != userResources.end())
        memberships.addAssociation(user->second);
      else
        logger_.debug("Unable to find user member {} for group {}", member, groupName);
    }
  }
  return true;
}

// One try_emplace both records the members and detects a repeat: for two groups "staff" with
// members {a} and {b}, the second call finds the name taken, leaves {a} in place and returns
// nothing.
std::optional<ResourceInventory> LocalUserGroupInventoryCommand::addLocalGroupAccountResource(
    const LocalGroupAccount& group, GroupMembers& groupMembers) {
  // Of several groups of one name the first one listed is inventoried, with its members.
  if (!groupMembers.try_emplace(group.accountName(), group.members()).second) return std::nullopt;
  return inventoryLocalGroup(group);
}

// The domain row is written in every run, the settings row only when the machine has a policy to
// read.
void LocalUserGroupInventoryCommand::addComputerPasswordSettings() {
  auto& computer = event().thisResource();
  addGlobalDomainDetails(computer, systemConfig_.computerNameValue(),
                         localAccountManager_->systemSID());
  if (const auto policy = localAccountManager_->globalPasswordPolicy()) {
    logger_.debug("Adding global password policy.");
    addLocalAccountSettings(computer, *policy);
  } else {
    logger_.debug("No global password policy found.");
  }
}

}  // namespace zv::localsecurity
