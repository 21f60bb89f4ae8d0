/*
 * Changes local group membership through one directory node and shields the memberships that
 * provisioned contracts enforce. Adding and removing both resolve names to records first and
 * answer with a QELJITMembershipResult. Both contract overloads reduce their input to one plain
 * form, from which loadGroups rebuilds the table of groups and users. removeUser consults that
 * table before it touches the node, while addUser asks the manager's reference count whether an
 * existing membership is its own.
 */
#include "enforcement/execution/jit/QELJITDirectory.h"

#include <fmt/format.h>

#include "platform/directory/AdministratorsGroup.h"

namespace qel {

using platform::kRecordTypeGroups;
using platform::kRecordTypeUsers;

QELJITDirectory::QELJITDirectory(std::shared_ptr<platform::DirectoryNode> node,
                                 ReferenceCount referenceCount)
    : node_(std::move(node)), referenceCount_(std::move(referenceCount)) {}

// Dereferences node_ unchecked, so callers must have ruled out a missing node. Both records are
// needed; the first one that is missing ends the lookup.
std::optional<QELJITDirectory::Records> QELJITDirectory::lookUp(const std::string& user,
                                                                const std::string& group) {
  auto userRecord = platform::findRecord(*node_, kRecordTypeUsers, user);
  if (!userRecord) {
    log_.error("Unable to get user record for user '{}' - {}", user,
               userRecord.error().description);
    return std::nullopt;
  }
  auto groupRecord = platform::findRecord(*node_, kRecordTypeGroups, group);
  if (!groupRecord) {
    log_.error("Unable to get group record for group '{}' - {}", group,
               groupRecord.error().description);
    return std::nullopt;
  }
  return Records{std::move(*userRecord), std::move(*groupRecord)};
}

QELJITMembershipResult QELJITDirectory::addUser(const std::string& user, const std::string& group) {
  if (!node_) {
    log_.error("Unable to add user '{}' to group '{}' because the local default node is invalid.",
               user, group);
    return QELJITMembershipResult::InvalidNode;
  }
  auto records = lookUp(user, group);
  if (!records) return QELJITMembershipResult::RecordNotFound;
  // An existing membership counts as foreign only when the manager has no reference count for it.
  // With a count, say 1 from a first process, the code goes on to addMember and on success answers
  // Added, so that the manager counts a second reference.
  if (platform::isMember(records->user, records->group) && !referenceCount_(user, group)) {
    log_.info("User '{}' is already a member of '{}' and will not be managed.", records->user.name,
              records->group.name);
    return QELJITMembershipResult::NotManaged;
  }
  if (auto added = node_->addMember(records->user, records->group); !added) {
    log_.error("Failed to add '{}' as a member of '{}' - {}", records->user.name,
               records->group.name, added.error().description);
    return QELJITMembershipResult::AddFailed;
  }
  log_.info("Added '{}' as a member of '{}'.", records->user.name, records->group.name);
  return QELJITMembershipResult::Added;
}

QELJITMembershipResult QELJITDirectory::removeUser(const std::string& user,
                                                   const std::string& group) {
  {
    // "admin" and the local administrators group are one group, whichever name a contract or
    // a grant used.
    const auto enforces = [&](const std::string& name) {
      auto enforced = provisionedManagedGroups_.find(name);
      return enforced != provisionedManagedGroups_.end() && enforced->second.contains(user);
    };
    // Covers the table check alone; the lock is gone before the slower directory calls below.
    std::lock_guard lock(provisionedMutex_);
    // The table may hold the group under either name, so the given name, its local form and, for
    // the local administrators group, kRecordName are tried in turn. Missing one would take out a
    // user whom a contract keeps in.
    if (enforces(group) || enforces(platform::AdministratorsGroup::localNameFor(group)) ||
        (group == platform::AdministratorsGroup::localName() &&
         enforces(std::string(platform::AdministratorsGroup::kRecordName)))) {
      log_.info(
          "Group '{}' management is enforced by a provisioned user group resource contract, user "
          "'{}' will not be removed.",
          group, user);
      return QELJITMembershipResult::NotManaged;
    }
  }
  if (!node_) {
    log_.error(
        "Unable to remove user '{}' from group '{}' because the local default node is invalid.",
        user, group);
    return QELJITMembershipResult::InvalidNode;
  }
  auto records = lookUp(user, group);
  if (!records) return QELJITMembershipResult::RecordNotFound;
  // The membership may have been ended elsewhere since it was granted; nothing is changed then.
  if (!platform::isMember(records->user, records->group)) {
    log_.info("User record '{}' is not a member of '{}'.", records->user.name, records->group.name);
    return QELJITMembershipResult::NotMember;
  }
  if (auto removed = node_->removeMember(records->user, records->group); !removed) {
    log_.error("Failed to remove '{}' as a member of '{}' - {}", records->user.name,
               records->group.name, removed.error().description);
    return QELJITMembershipResult::RemoveFailed;
  }
  log_.info("Removed '{}' as a member of '{}'.", records->user.name, records->group.name);
  return QELJITMembershipResult::Removed;
}

// A failed lookup is logged at info level only, because the caller knows how much it matters:
// loadGroups reports a missing group as an error and a missing user as a notice.
std::optional<std::string> QELJITDirectory::getRecordNameForAttribute(std::string_view attribute,
                                                                      std::string_view value,
                                                                      std::string_view recordType) {
  if (!node_) {
    log_.info("Unable to find record - {}", "the local default node is invalid");
    return std::nullopt;
  }
  auto name = platform::findRecordName(*node_, recordType, attribute, value);
  if (!name) {
    log_.info("Unable to find record - {}", name.error().description);
    return std::nullopt;
  }
  return *name;
}

void QELJITDirectory::loadProvisionedManagedGroups(
    const std::vector<std::shared_ptr<const ProvisionedUserGroupResourceContract>>& contracts) {
  std::vector<ProvisionedGroup> groups;
  for (const auto& contract : contracts) {
    if (!contract) continue;
    // Absent names become empty strings, which loadGroups understands: an empty account name
    // without a relative id drops the contract.
    ProvisionedGroup group{contract->Name.value_or(""), contract->accountName.value_or(""),
                           contract->relativeId};
    for (const auto& builtin : contract->includeBuiltinUsers)
      group.builtinUserIds.push_back(builtin.RelativeId);
    for (const auto& account : contract->includeProvisionedUsers)
      group.provisionedUserNames.push_back(account.accountName);
    groups.push_back(std::move(group));
  }
  loadGroups(groups);
}

void QELJITDirectory::loadProvisionedManagedGroups(
    const std::vector<zv::ProvisionedUserGroupResourceContract>& contracts) {
  std::vector<ProvisionedGroup> groups;
  for (const auto& contract : contracts) {
    ProvisionedGroup group{contract.name(), contract.accountName(), contract.relativeId()};
    for (const auto& builtin : contract.includeBuiltinUsers())
      group.builtinUserIds.push_back(builtin.relativeId);
    for (const auto& account : contract.includeProvisionedUsers())
      group.provisionedUserNames.push_back(account.accountName());
    groups.push_back(std::move(group));
  }
  loadGroups(groups);
}

// Holds provisionedMutex_ for the whole rebuild, directory lookups included, so removeUser waits
// and never sees a half-filled table. Helpers called from here must therefore not take that mutex.
void QELJITDirectory::loadGroups(const std::vector<ProvisionedGroup>& contracts) {
  std::lock_guard lock(provisionedMutex_);
  // The table is replaced, not extended: a group that the new contracts no longer mention loses
  // its protection, and an empty list clears everything.
  provisionedManagedGroups_.clear();
  for (const auto& contract : contracts) {
    if (contract.builtinUserIds.empty() && contract.provisionedUserNames.empty()) {
      log_.debug(
          "Skipping provisioned user group resource contract '{}' because there are no included "
          "users.",
          contract.name);
      continue;
    }
    std::string group;
    // A nonzero relative id wins over the account name: 544 is looked up as "S-1-5-32-544", and
    // the name of the record found becomes the key.
    if (contract.relativeId != 0) {
      auto found = getRecordNameForAttribute(platform::kAttributeSMBSID,
                                             fmt::format("S-1-5-32-{}", contract.relativeId),
                                             kRecordTypeGroups);
      if (!found) {
        log_.error(
            "Unable to find group for RelativeId '{}', skipping provisioned user group resource "
            "contract '{}'.",
            contract.relativeId, contract.name);
        continue;
      }
      group = *found;
    } else {
      group = contract.accountName;
      if (group.empty()) continue;
    }
    std::set<std::string> members;
    for (const auto uid : contract.builtinUserIds) {
      auto found = getRecordNameForAttribute(platform::kAttributeUniqueID, std::to_string(uid),
                                             kRecordTypeUsers);
      // An unknown uid costs only that user; the contract's other members are still enforced.
      if (!found) {
        log_.notice(
            "Unable to find user for uid '{}', skipping for provisioned user group resource "
            "contract '{}'.",
            uid, contract.name);
        continue;
      }
      members.insert(*found);
    }
    // These names go in as written, without a lookup, and removeUser compares them exactly.
    for (const auto& name : contract.provisionedUserNames)
      if (!name.empty()) members.insert(name);
    // A group none of whose users could be resolved gets no entry, so it blocks no removal.
    if (!members.empty()) provisionedManagedGroups_[group] = std::move(members);
  }
  log_.info("Loaded '{}' provisioned managed groups.", provisionedManagedGroups_.size());
}

std::map<std::string, std::set<std::string>> QELJITDirectory::provisionedManagedGroups() const {
  // The copy is made under the lock, so the caller can read it while a reload runs.
  std::lock_guard lock(provisionedMutex_);
  return provisionedManagedGroups_;
}

}  // namespace qel
