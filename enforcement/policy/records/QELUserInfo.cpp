/*
 * Answers account questions from the local directory node and lists logged-in users from the login
 * records. The lookups by number share one helper that scans the records of a type and compares an
 * attribute as text; the name and security-identifier lookups go through their own services
 * instead. A failed lookup comes back as an empty optional or false, so callers can't tell an
 * unreadable directory from an account that does not exist.
 */
#include "enforcement/policy/records/QELUserInfo.h"

#include <utmpx.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>

#include "base/security/AccountSecurityIdentifiers.h"
#include "enforcement/policy/log/LogMessage.h"
#include "platform/directory/Directory.h"

namespace qel {

namespace {

// One record of the local account directory by a numeric attribute.
std::optional<platform::DirectoryRecord> recordWithId(std::string_view type,
                                                      std::string_view attribute,
                                                      std::uint32_t id) {
  auto node = platform::directoryService().openNode(platform::kLocalDefaultNode);
  if (!node) return std::nullopt;
  const auto records = (*node)->sharedRecords(type);
  if (!records) return std::nullopt;
  // Attribute values are text, so the id is compared in plain decimal: 501 matches "501" but not
  // "0501".
  const std::string text = std::to_string(id);
  for (const auto& record : **records) {
    const auto found = record.attributes.find(attribute);
    // Only the attribute's first value counts as the record's id, and the first matching record
    // wins when two share an id.
    if (found != record.attributes.end() && !found->second.empty() && found->second.front() == text)
      return record;
  }
  return std::nullopt;
}

// An absent attribute and one without values both give an empty string, so callers need a single
// check.
std::string firstValue(const platform::DirectoryRecord& record, std::string_view attribute) {
  const auto found = record.attributes.find(attribute);
  return found == record.attributes.end() || found->second.empty() ? std::string()
                                                                   : found->second.front();
}

}  // namespace

std::optional<QELUserInfo::PasswordEntry> QELUserInfo::passwordEntry(uid_t uid) {
  auto record = recordWithId(platform::kRecordTypeUsers, platform::kAttributeUniqueID, uid);
  if (!record) return std::nullopt;
  PasswordEntry entry{record->name, firstValue(*record, platform::kAttributeHomeDirectory), {}};
  const auto group = firstValue(*record, platform::kAttributePrimaryGroupID);
  gid_t gid = 0;
  const auto [end, error] = std::from_chars(group.data(), group.data() + group.size(), gid);
  // The whole text must be a number that fits: "20" gives group 20, while "20x", "-1" or an empty
  // value leaves the group absent and the rest of the entry still stands.
  if (!group.empty() && error == std::errc() && end == group.data() + group.size())
    entry.primaryGroupId = gid;
  return entry;
}

std::optional<std::string> QELUserInfo::getUserNameForUid(uid_t uid) {
  auto node = platform::directoryService().openNode(platform::kLocalDefaultNode);
  if (!node) return std::nullopt;
  // A 32-bit uid has at most ten digits (4294967295), so the conversion can't run out of room. It
  // writes no terminator, which is why the view below takes its end from written.ptr.
  char id[16];
  const auto written = std::to_chars(std::begin(id), std::end(id), uid);
  auto name = (*node)->userNameForId(std::string_view(id, written.ptr));
  if (!name) return std::nullopt;
  return std::move(*name);
}

std::optional<std::string> QELUserInfo::getSidForUid(uid_t uid) {
  auto sid = zv::AccountSecurityIdentifiers::forUserId(uid);
  if (!sid) {
    logMessage(kLogError, stderr, "User id {} is invalid, can't get user sid", uid);
    return std::nullopt;
  }
  return sid->stringValue();
}

bool QELUserInfo::isUIDMemberOfGroupId(uid_t uid, gid_t gid) {
  auto user = recordWithId(platform::kRecordTypeUsers, platform::kAttributeUniqueID, uid);
  if (!user) {
    logMessage(kLogError, stderr, "User id {} is invalid, can't get user uuid", uid);
    return false;
  }
  // Checked before the group is looked up, so a primary group counts even when it has no group
  // record or its member list leaves the user out.
  if (firstValue(*user, platform::kAttributePrimaryGroupID) == std::to_string(gid)) return true;
  auto group = recordWithId(platform::kRecordTypeGroups, platform::kAttributePrimaryGroupID, gid);
  if (!group) {
    logMessage(kLogError, stderr, "Group id {} is invalid, can't get guid", gid);
    return false;
  }
  // Members are listed by account name, not by uid, hence the user record fetched above. A group
  // without the attribute has no supplementary members.
  const auto members = group->attributes.find(platform::kAttributeGroupMembership);
  return members != group->attributes.end() &&
         std::find(members->second.begin(), members->second.end(), user->name) !=
             members->second.end();
}

// Appends to both vectors without clearing them. A name already in `users` on entry is not added
// again, while `sessions` gets one entry for each user-process record, repeats included.
void QELUserInfo::loggedInUsers(std::vector<std::string>& users,
                                std::vector<std::string>& sessions) {
  // The login-record walk keeps its position in the C library; one walk at a time.
  static std::mutex walk;
  std::lock_guard lock(walk);
  ::setutxent();
  while (const struct utmpx* record = ::getutxent()) {
    if (record->ut_type != USER_PROCESS) continue;
    // The fixed-size record fields need not end in a null byte when full, so each length is capped
    // at the size of its field.
    const std::string user(record->ut_user, ::strnlen(record->ut_user, sizeof record->ut_user));
    const std::string host(record->ut_host, ::strnlen(record->ut_host, sizeof record->ut_host));
    const std::string line(record->ut_line, ::strnlen(record->ut_line, sizeof record->ut_line));
    if (!user.empty() && std::find(users.begin(), users.end(), user) == users.end())
      users.push_back(user);
    sessions.push_back(user + "@" + (host.empty() ? line : host));
  }
  ::endutxent();
}

// `originalPath` is left unwritten, so a caller must not read a result from it.
bool isTranslocatedURL(const std::string&, uid_t, std::string*) {
  logMessage(kLogDebug, stdout, "Path is not translocated");
  return false;
}

}  // namespace qel
