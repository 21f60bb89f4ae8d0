#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace qel {

// The user lookups that the process record and the user filters need: the local account
// directory (platform/directory, the account files), the one security-identifier rule of the
// agent, group membership and the login records.
class QELUserInfo {
 public:
  struct PasswordEntry {
    std::string name;
    std::string home;
    // Absent when the account names none, or no number.
    std::optional<gid_t> primaryGroupId;
  };
  static std::optional<PasswordEntry> passwordEntry(uid_t uid);

  static std::optional<std::string> getUserNameForUid(uid_t uid);
  // The account's security identifier as text, by the agent's one rule
  // (zv::AccountSecurityIdentifiers), so that it matches the event processor's.
  static std::optional<std::string> getSidForUid(uid_t uid);
  // The user's primary group counts as membership, like the supplementary groups.
  static bool isUIDMemberOfGroupId(uid_t uid, gid_t gid);
  // The names of logged-in users (no repetition) and their sessions ("user@host", or the
  // terminal line when the host is empty), from the login records.
  static void loggedInUsers(std::vector<std::string>& users, std::vector<std::string>& sessions);
};

// Linux never translocates an application: the answer is always NO, and no credential of the
// process is ever changed to find out.
bool isTranslocatedURL(const std::string& path, uid_t uid, std::string* originalPath);

}  // namespace qel
