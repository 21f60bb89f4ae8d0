#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// Whether a running process is dumpable (PR_GET_DUMPABLE 1), seen from outside: a root thread
// without the capability to trace others may look into another root process's files under
// /proc only while that process is dumpable, and only when the process holds no capability the
// thread lacks. So the process must have been started through `withoutTracing`. Nothing when
// the answer cannot be had (not root here, no such process).
std::optional<bool> isDumpable(pid_t pid);

// The command line that runs a program without the capability to trace others (setpriv);
// nothing when setpriv is not there.
std::optional<std::vector<std::string>> withoutTracing(std::vector<std::string> command);

// Waits until the process runs the program of that name (setpriv has exec'd it).
bool waitUntilRunning(pid_t pid, const std::string& name);

}  // namespace testing_support
