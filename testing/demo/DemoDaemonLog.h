#pragma once

#include <string_view>
#include <sys/types.h>

namespace demo {

// Prints one run's lines of a daemon's log under the system root (those of the given pid),
// leaving out the driver's own connections.
void printDaemonRunLog(std::string_view daemonName, pid_t pid);

}  // namespace demo
