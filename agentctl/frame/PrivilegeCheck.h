#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv::agentctl {

// The token with which the core daemon grants this process's connections.
struct Authorization {
  std::string token;
};

// The right that the tool's privileged commands need.
inline constexpr std::string_view kAgentRight = "com.velmora.preferences.qelagent";

// Authorization statuses that the check ends with.
inline constexpr int kAuthorizationDenied = -60005;
inline constexpr int kAuthorizationCanceled = -60006;
inline constexpr int kAuthorizationInteractionNotAllowed = -60007;

// The privilege check of a privileged command, before its work. Root is asked nothing (and
// gets no token: the core daemon serves root as it is). Anyone else is asked, on the
// controlling terminal, for an administrator's name and password, which the core daemon
// checks; three tries. Throws a CommandError "Authorization failed: ..." with the status's
// text when the right is not obtained, or the connection's error when the daemon cannot be
// reached.
std::optional<Authorization> authorize();

}  // namespace zv::agentctl
