#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/config/xpc/CoreXPCProtocol.h"
#include "base/config/xpc/RemoteXPCService.h"

namespace zv::agentctl {

// The connection on which the core daemon granted the one call of the command's operation.
struct Authorization {
  RemoteXPCService<CoreXPCProtocol> connection;
};

// The right that the tool's privileged commands need.
inline constexpr std::string_view kAgentRight = "com.velmora.preferences.qelagent";

// Authorization statuses that the check ends with.
inline constexpr int kAuthorizationDenied = -60005;
inline constexpr int kAuthorizationCanceled = -60006;
inline constexpr int kAuthorizationInteractionNotAllowed = -60007;

// The privilege check of a privileged command, before its work. Root is asked nothing (the core
// daemon serves root as it is). Anyone else is asked, on the controlling terminal, for an
// administrator's name and password, which the core daemon checks for the one call of the
// command's `operation` (its wire name) on the connection given back: the approval covers that
// command and ends with it, and nothing of it stays in this process. Three tries. Throws a
// CommandError "Authorization failed: ..." with the status's text when the right is not
// obtained, or the connection's error when the daemon cannot be reached.
std::optional<Authorization> authorize(std::string_view operation);

// The same for the operation the command will call.
template <typename... Params>
std::optional<Authorization> authorize(void (CoreXPCProtocol::*operation)(Params...)) {
  const auto* method = platform::XpcInterface::of<CoreXPCProtocol>().find(operation);
  return authorize(method ? std::string_view(method->name) : std::string_view());
}

}  // namespace zv::agentctl
