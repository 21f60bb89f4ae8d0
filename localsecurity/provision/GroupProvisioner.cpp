/*
 * Adjusts the membership of one local group through a table of accounts and their claims. make()
 * finds or creates the group and fills the table from one reading of the directory; the match
 * passes then update it, adding missing members as they go, and updateGroupMembers() carries out
 * the removals last. The passes share allCurrentUsers_ and the table, so their order decides which
 * claim holds. groupWasUpdated_ tells the caller whether anything was really changed.
 */
#include "localsecurity/provision/GroupProvisioner.h"

#include <string_view>
#include <unordered_map>

#include "localsecurity/LocalSecurityLog.h"
#include "platform/directory/Directory.h"

namespace zv::localsecurity {
namespace {

using Code = ProvisionSecurityError::Code;

}  // namespace

std::expected<std::unique_ptr<GroupProvisioner>, ProvisionSecurityError> GroupProvisioner::make(
    const ProvisionedUserGroupResourceContract& contract,
    std::shared_ptr<LocalAccountManager> manager, std::unique_ptr<JITDatabase> jitDatabase,
    BeforeChange beforeChange) {
  const auto logger = localSecurityLogger(LogCategory::provisionSecurity);
  const auto& name = contract.accountName();
  LocalAccountManager::Group group;
  bool created = false;
  // An identifier other than 0 must name an existing group; only a contract without one may lead
  // to a creation.
  if (contract.relativeId() != 0) {
    group = manager->localGroupAccountWithRelativeId(contract.relativeId());
    if (!group)
      return std::unexpected(
          ProvisionSecurityError{Code::groupAccountNotFound, name, contract.relativeId()});
  } else {
    // A name that a tool would take for an option or split at a separator never reaches one.
    if (!platform::isSafeAccountName(name))
      return std::unexpected(ProvisionSecurityError{Code::couldNotCreateLocalGroup, name});
    group = manager->localGroupAccount(name);
    if (!group) {
      // Asked only once the group is known to be missing, so finding an existing group records no
      // change.
      if (auto allowed = beforeChange(name); !allowed) return std::unexpected(allowed.error());
      if (auto made = manager->createLocalGroup(name); !made)
        return std::unexpected(ProvisionSecurityError::other(made.error().description()));
      logger.debug("Created new group {}.", name);
      // Read back because the rest of the setup works on the directory's own record: its name and
      // its members.
      group = manager->localGroupAccount(name);
      if (!group)
        return std::unexpected(ProvisionSecurityError{Code::couldNotCreateLocalGroup, name});
      created = true;
    }
  }
  if (!created) logger.debug("Found existing group {}.", group->accountName());

  // The constructor is private, which std::make_unique cannot reach. The contract is kept by
  // reference and must outlive the provisioner.
  std::unique_ptr<GroupProvisioner> provisioner(new GroupProvisioner(
      contract, std::move(manager), std::move(jitDatabase), std::move(beforeChange)));
  provisioner->groupName_ = group->accountName();
  // A creation already counts as an update, even if no member is added afterwards.
  provisioner->groupWasUpdated_ = created;
  auto [users, members] = provisioner->localAccountManager_->usersAndMembers(*group);
  provisioner->allCurrentUsers_ = std::move(users);
  // An empty listing beside members means the directory could not be read, not that nobody is
  // there: no pass may run over it.
  if (provisioner->allCurrentUsers_.empty() && !members.empty())
    return std::unexpected(ProvisionSecurityError{Code::userListUnreadable, group->accountName()});
  // Members are resolved against the listing just read: one reading of the directory, and the
  // names it gives are the accounts' own, so two names of one account are one entry.
  std::unordered_map<std::string_view, const LocalUserAccount*> byName;
  for (const auto& user : provisioner->allCurrentUsers_)
    byName.emplace(user->accountName(), user.get());
  // A member name without a local user gets no entry, and updateGroupMembers() walks only the
  // table, so such a member is never removed.
  for (const auto& member : members)
    if (const auto found = byName.find(member); found != byName.end())
      provisioner->currentMembersStatus_.emplace(found->second->accountName(),
                                                 MemberStatus::unmatched);
  return provisioner;
}

GroupProvisioner::GroupProvisioner(const ProvisionedUserGroupResourceContract& contract,
                                   std::shared_ptr<LocalAccountManager> localAccountManager,
                                   std::unique_ptr<JITDatabase> jitDatabase,
                                   BeforeChange beforeChange)
    : groupContract_(contract),
      localAccountManager_(std::move(localAccountManager)),
      jitDatabase_(std::move(jitDatabase)),
      beforeChange_(std::move(beforeChange)),
      logger_(localSecurityLogger(LogCategory::provisionSecurity)) {}

// Tests the reference against each local user in turn. `include` changes only the wording of the
// log line.
std::vector<std::string> GroupProvisioner::matchedNames(MatchableAccount& reference,
                                                        bool include) const {
  std::vector<std::string> names;
  for (const auto& user : allCurrentUsers_) {
    if (reference.failed()) break;
    if (reference.matches(*user)) names.push_back(user->accountName());
  }
  // Names gathered before the expression ran out of time are dropped too, so that no pass acts on
  // part of a match. If the first of three users matches and the second times out, the third is
  // not tried and the result is empty.
  if (reference.failed()) names.clear();
  if (names.empty()) {
    if (include)
      logger_.debug("No user account matching {} could be found, continuing...",
                    reference.identifier());
    else
      logger_.debug("No user account matching {} could be found. No-op.", reference.identifier());
  } else if (names.size() > 1) {
    logger_.debug("Found {} user accounts matching {}", names.size(), reference.identifier());
  }
  return names;
}

std::expected<void, ProvisionSecurityError> GroupProvisioner::matchIncluded(
    const References& references) {
  for (const auto& reference : references) {
    for (const auto& name : matchedNames(*reference, true)) {
      if (auto found = currentMembersStatus_.find(name); found != currentMembersStatus_.end()) {
        logger_.debug("Included user {} is already a member of the group. No-op.", name);
        // Overwrites an earlier claim: a member excluded by a built-in reference and then included
        // by a provisioned one stays.
        found->second = MemberStatus::matchedInclude;
        continue;
      }
      logger_.debug("Included user {} is not a member of the group and will be added.", name);
      // Asked for each addition separately, before it is made. A refusal ends the pass like a
      // failed addition does.
      if (auto allowed = beforeChange_(groupName_); !allowed) return allowed;
      if (auto added = localAccountManager_->addLocalUser(name, groupName_); !added)
        return std::unexpected(ProvisionSecurityError::other(added.error().description()));
      // Entered only after the addition succeeded. A second reference to the same account then
      // finds it here and does not add it again, and a later exclude pass can still mark it for
      // removal.
      currentMembersStatus_.emplace(name, MemberStatus::matchedInclude);
      groupWasUpdated_ = true;
    }
  }
  return {};
}

// Only marks members and changes nothing in the directory, so a later include or ignore pass can
// still overrule the mark.
void GroupProvisioner::matchExcluded(const References& references) {
  for (const auto& reference : references) {
    for (const auto& name : matchedNames(*reference, false)) {
      if (auto found = currentMembersStatus_.find(name); found != currentMembersStatus_.end()) {
        logger_.debug("Excluded user {} is a member of the group and will be marked for removal.",
                      name);
        found->second = MemberStatus::matchedExclude;
      } else {
        logger_.debug("Excluded user {} is not a member of the group. No-op.", name);
      }
    }
  }
}

void GroupProvisioner::matchIgnored(const References& references) {
  for (const auto& reference : references) {
    for (const auto& name : matchedNames(*reference, false)) {
      logger_.debug("Ignoring user {}.", name);
      // Replaces whatever claim stood before. An ignored member is thereby kept even under exact
      // membership, since updateGroupMembers() passes over this status.
      currentMembersStatus_[name] = MemberStatus::matchedIgnore;
    }
  }
}

// Runs after the match passes, as it acts on the final claims. With alice included, bob unmatched
// and carol excluded, carol is removed in any case, bob only under exact membership, and alice
// stays. A removal that is refused or fails is logged and the loop goes on with the next member.
void GroupProvisioner::updateGroupMembers() {
  for (const auto& [name, status] : currentMembersStatus_) {
    std::string_view reason;
    if (status == MemberStatus::matchedExclude)
      reason = "it was explicitly excluded";
    else if (status == MemberStatus::unmatched && groupContract_.exactMembership())
      reason = "the group specified exact membership and it wasn't explicitly included";
    else
      continue;
    // Without a just-in-time file the pointer is null and no member is spared on its account.
    if (jitDatabase_ && jitDatabase_->managedPidExists(groupName_, name)) {
      logger_.info(
          "User '{}' is being managed by JIT group membership for group '{}'; user will not be "
          "removed.",
          name, groupName_);
      continue;
    }
    logger_.debug("Removing member {} from group {} because {}.", name, groupName_, reason);
    if (auto allowed = beforeChange_(groupName_); !allowed) {
      logger_.error("Error removing member {} from group {}: {}", name, groupName_,
                    allowed.error().description());
      continue;
    }
    if (auto removed = localAccountManager_->removeLocalUser(name, groupName_); !removed) {
      logger_.error("Error removing member {} from group {}: {}", name, groupName_,
                    removed.error().description());
      continue;
    }
    groupWasUpdated_ = true;
  }
}

}  // namespace zv::localsecurity
