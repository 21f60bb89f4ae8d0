#pragma once

#include <cstdint>
#include <string>

namespace qel {

// Option bits of a just-in-time membership.
enum QELJITOption : std::int64_t {
  QELJITOptionRemoveOnExit = 1,          // no timed removal: it lasts until the process exits
  QELJITOptionSuppressSudoPassword = 2,  // kept and reported; the manager does not act on it
  QELJITOptionUserManaged = 4,           // the manager added the user and will remove them
  QELJITOptionActiveApproval = 8,        // the user's own request for administrator rights
};

// One membership held for one process.
struct QELJITEntry {
  std::string user;
  std::string group;
  std::int64_t options = 0;
  std::int64_t timeToRemove = 0;  // seconds since 1970

  bool removeOnExit() const { return (options & QELJITOptionRemoveOnExit) != 0; }
  bool isManaged() const { return (options & QELJITOptionUserManaged) != 0; }
  // "<QELJITEntry - User: ada, Group: admin, Options: (UserManaged), WhenToRemove: 12>"
  std::string description() const;

  friend bool operator==(const QELJITEntry&, const QELJITEntry&) = default;
};

}  // namespace qel
