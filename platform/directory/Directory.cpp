/*
 * Supplies the lookups and checks that work on any directory node. Callers get the process-wide
 * service from directoryService, open a node and pass it to the find functions, which search the
 * list that sharedRecords returns; the membership and expiry checks then need only the records
 * found. The service is chosen on first use from the directory settings, and refused settings
 * yield a service that opens no node. One mutex guards that choice, another the index from user
 * ids to names.
 */
#include "platform/directory/Directory.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "platform/directory/AdministratorsGroup.h"
#include "platform/directory/DirectorySettings.h"
#include "platform/directory/linux/AccountFilesDirectory.h"
#include "platform/io/TextHash.h"

namespace platform {
namespace {
std::mutex mutex;
// Call with the mutex held; an empty pointer means that no service has been chosen yet.
std::shared_ptr<DirectoryService>& current() {
  static std::shared_ptr<DirectoryService> service;
  return service;
}

// The pointer leads into the record and lasts no longer than it. Null means the attribute is
// absent; an empty list is returned as such.
const std::vector<std::string>* values(const DirectoryRecord& record, std::string_view attribute) {
  auto found = record.attributes.find(attribute);
  return found == record.attributes.end() ? nullptr : &found->second;
}

DirectoryError notFound(std::string_view recordType, std::string_view name) {
  return DirectoryError{kDirectoryRecordNotFound,
                        std::string(recordType == kRecordTypeGroups ? "Group" : "User") +
                            " record '" + std::string(name) + "' was not found."};
}
}  // namespace

std::expected<void, DirectoryError> DirectoryNode::addMember(const DirectoryRecord&,
                                                             const DirectoryRecord&) {
  return std::unexpected(DirectoryError{-14167, "This node cannot change group memberships."});
}

std::expected<void, DirectoryError> DirectoryNode::removeMember(const DirectoryRecord&,
                                                                const DirectoryRecord&) {
  return std::unexpected(DirectoryError{-14167, "This node cannot change group memberships."});
}

bool isSafeAccountName(std::string_view name) {
  if (name.empty() || name.front() == '-') return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    // Where char is signed, the bytes of UTF-8 letters are negative and would pass for control
    // characters: 0xC3 would read as -61, below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    return c == ':' || c == ',' || byte < 0x20 || byte == 0x7f;
  });
}

// This default builds a new list on each call, so userNameForId gains from its index only on a
// node that overrides it.
std::expected<DirectoryNode::SharedRecords, DirectoryError> DirectoryNode::sharedRecords(
    std::string_view recordType) {
  auto listed = records(recordType);
  if (!listed) return std::unexpected(listed.error());
  return std::make_shared<const std::vector<DirectoryRecord>>(std::move(*listed));
}

std::expected<std::optional<std::string>, DirectoryError> DirectoryNode::userNameForId(
    std::string_view id) {
  auto records = sharedRecords(kRecordTypeUsers);
  if (!records) return std::unexpected(records.error());
  // A node hands out another list whenever its source has changed, so the index is never older
  // than the source; it holds its list, whose address is never reused.
  struct NameIndex {
    std::mutex mutex;
    SharedRecords records;
    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> nameById;
  };
  static auto* index = new NameIndex();  // never destroyed: lookups may run during exit
  std::lock_guard lock(index->mutex);
  // Compares the address of the list, not its contents. The one index serves all nodes, so asking
  // two nodes with different lists in turn rebuilds it at each switch.
  if (index->records != *records) {
    index->nameById.clear();
    for (const auto& record : **records) {
      const auto* ids = values(record, kAttributeUniqueID);
      // try_emplace keeps the earlier entry: of two users with id 1000, the one listed first gives
      // the name.
      if (ids && !ids->empty()) index->nameById.try_emplace(ids->front(), record.name);
    }
    index->records = std::move(*records);
  }
  const auto found = index->nameById.find(id);
  if (found == index->nameById.end()) return std::nullopt;
  return found->second;
}

std::expected<DirectoryRecord, DirectoryError> findRecord(DirectoryNode& node,
                                                          std::string_view recordType,
                                                          std::string_view name) {
  // With the default setting "admin" becomes "sudo" here, and a group really called "admin" is not
  // found. The not-found errors below still carry the name the caller gave.
  const std::string wanted =
      recordType == kRecordTypeGroups ? AdministratorsGroup::localNameFor(name) : std::string(name);
  if (!isSafeAccountName(wanted)) return std::unexpected(notFound(recordType, name));
  const auto records = node.sharedRecords(recordType);
  if (!records) return std::unexpected(records.error());
  for (const auto& record : **records)
    if (record.name == wanted) return record;
  return std::unexpected(notFound(recordType, name));
}

std::expected<std::optional<std::string>, DirectoryError> findRecordName(
    DirectoryNode& node, std::string_view recordType, std::string_view attribute,
    std::string_view value) {
  if (recordType == kRecordTypeGroups && attribute == kAttributeSMBSID) {
    // Groups hold no such identifier, so the one known value leads to the administrators group and
    // any other is answered without reading the node.
    if (value != AdministratorsGroup::kSecurityIdentifier) return std::nullopt;
    auto group = findRecord(node, recordType, AdministratorsGroup::kRecordName);
    if (group) return group->name;
    // Only a missing group becomes "nothing"; a failed read stays an error, so callers can tell
    // the two apart.
    if (group.error().code == kDirectoryRecordNotFound) return std::nullopt;
    return std::unexpected(group.error());
  }
  auto found = findFirstRecord(node, recordType, attribute, value);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::nullopt;
  return (*found)->name;
}

std::expected<std::optional<DirectoryRecord>, DirectoryError> findFirstRecord(
    DirectoryNode& node, std::string_view recordType, std::string_view attribute,
    std::string_view value) {
  const auto records = node.sharedRecords(recordType);
  if (!records) return std::unexpected(records.error());
  const bool byName = attribute == kAttributeRecordName;
  for (const auto& record : **records) {
    // The record's own name counts even when its name attribute does not list it. Unlike
    // findRecord, this does not translate "admin" into the local group name.
    if (byName && record.name == value) return record;
    const auto* held = values(record, attribute);
    if (held && std::ranges::find(*held, value) != held->end()) return record;
  }
  return std::nullopt;
}

std::expected<void, DirectoryError> authenticationAllowed(
    const DirectoryRecord& user, std::chrono::system_clock::time_point now) {
  // Settled before the date, because a user without an entry has no expiry day either and would
  // otherwise pass as an account that never expires.
  if (!user.shadow || user.shadow->state == ShadowEntry::State::missing)
    return std::unexpected(DirectoryError{
        kDirectoryRecordNotFound, "The user '" + user.name + "' has no entry in the shadow file."});
  if (user.shadow->state == ShadowEntry::State::unreadable)
    return std::unexpected(
        DirectoryError{kDirectoryFileUnreadable, "The shadow file could not be read."});
  // The shadow suite's rule: an account expires at the start of its expiry day; 0 never.
  const auto& expiry = user.shadow->expiryDay;
  // Days are counted in UTC and rounded down. Expiry day 20000 is 2024-10-04: on day 19999 the
  // check passes, and from 00:00 UTC on day 20000 it fails.
  const auto today = std::chrono::floor<std::chrono::days>(now).time_since_epoch().count();
  if (expiry && *expiry > 0 && today >= *expiry) {
    const std::chrono::sys_days day{std::chrono::days(*expiry)};
    return std::unexpected(
        DirectoryError{kDirectoryAccountDisabled,
                       fmt::format("The account '{}' expired on {:%F}.", user.name, day)});
  }
  return {};
}

bool isMember(const DirectoryRecord& user, const DirectoryRecord& group) {
  // The list holds users by record name. A user's primary group need not list the user, hence the
  // second test.
  if (const auto* members = values(group, kAttributeGroupMembership);
      members && std::ranges::find(*members, user.name) != members->end())
    return true;
  return isPrimaryGroup(user, group);
}

// A group's own id is kept under the same attribute as a user's primary group id. The two are
// compared as text, so "027" and "27" differ, and a missing id on either side means no.
bool isPrimaryGroup(const DirectoryRecord& user, const DirectoryRecord& group) {
  const auto* primary = values(user, kAttributePrimaryGroupID);
  const auto* groupId = values(group, kAttributePrimaryGroupID);
  return primary && groupId && !primary->empty() && !groupId->empty() &&
         primary->front() == groupId->front();
}

std::expected<std::shared_ptr<DirectoryNode>, DirectoryError> DirectoryService::openNodeOfType(
    DirectoryNodeType type) {
  return openNode(type == DirectoryNodeType::localNodes ? kLocalDefaultNode : kSearchNode);
}

namespace {

// Where the directory settings are refused: no node opens, so nothing is read or changed.
class RefusedDirectory : public DirectoryService {
 public:
  explicit RefusedDirectory(std::string why) : why_(std::move(why)) {}
  std::expected<std::shared_ptr<DirectoryNode>, DirectoryError> openNode(
      std::string_view) override {
    return std::unexpected(DirectoryError{EPERM, why_ + "; no account is read or changed."});
  }

 private:
  std::string why_;
};

}  // namespace

// The choice is made once: later changes to the settings have no effect here until
// setDirectoryServiceForTesting installs another service, or a null pointer, which makes the next
// call choose again.
DirectoryService& directoryService() {
  std::lock_guard lock(mutex);
  if (!current()) {
    const auto settings = DirectorySettings::current();
    if (settings.refusal)
      current() = std::make_shared<RefusedDirectory>(*settings.refusal);
    else
      current() = std::make_shared<AccountFilesDirectory>(settings.accountRoot);
  }
  return *current();
}

void setDirectoryServiceForTesting(std::shared_ptr<DirectoryService> service) {
  std::lock_guard lock(mutex);
  current() = std::move(service);
}

}  // namespace platform
