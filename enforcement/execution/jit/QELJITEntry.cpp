/*
 * Renders a membership entry as one line of text for the log, with its option bits as names.
 */
#include "enforcement/execution/jit/QELJITEntry.h"

#include <fmt/format.h>

namespace qel {

std::string QELJITEntry::description() const {
  static constexpr std::pair<std::int64_t, const char*> kNames[] = {
      {QELJITOptionRemoveOnExit, "RemoveOnExit"},
      {QELJITOptionSuppressSudoPassword, "SuppressSudoPassword"},
      {QELJITOptionUserManaged, "UserManaged"},
      {QELJITOptionActiveApproval, "ActiveApproval"},
  };
  std::string names;
  // Options 5 gives "RemoveOnExit, UserManaged"; bits outside the table are left out.
  for (const auto& [bit, name] : kNames)
    if (options & bit) names += (names.empty() ? "" : ", ") + std::string(name);
  return fmt::format("<QELJITEntry - User: {}, Group: {}, Options: ({}), WhenToRemove: {}>", user,
                     group, names, timeToRemove);
}

}  // namespace qel
