#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/delegate/SystemExtensionRequests.h"

namespace trelvan {

inline constexpr std::string_view kLoadSystemExtensionArgument = "--load-system-extension";
inline constexpr std::string_view kUnloadSystemExtensionArgument = "--unload-system-extension";

// The request the command line asks for, anywhere among the arguments; loading wins when both
// are given. Nothing: the application runs.
std::optional<SystemExtensionAction> requestedSystemExtensionAction(
    const std::vector<std::string>& arguments);

// The application's request mode: submits the request for the enforcement extension and answers
// the process's exit status: 0 when the request finished, the error's code (2 and up) when it
// failed, 1 when neither happened within the limit or the system made no request at all (a
// caller waiting for the outcome must not wait on a desktop program instead). Its lines go to
// standard output through the enforcement family's log function.
int runSystemExtensionRequest(SystemExtensionRequests& requests, SystemExtensionAction action,
                              std::chrono::milliseconds limit);

}  // namespace trelvan
