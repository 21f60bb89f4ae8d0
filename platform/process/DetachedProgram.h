#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

// Starts the program file open at `programFd` (the file that was checked, never a name that
// could have been replaced since) with an argument vector, no shell, its standard streams on
// /dev/null, in a session of its own, and does not wait for it: a reaper thread collects its
// end, so nothing else in the process has to. `name` is its argument zero. The pid once the
// program runs, or the error that kept it from starting (the exec's own included).
std::expected<pid_t, std::error_code> startDetachedProgram(
    int programFd, const std::string& name, const std::vector<std::string>& arguments);

}  // namespace platform
