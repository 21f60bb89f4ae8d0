#pragma once

#include <string_view>

// The management server's REST paths.
namespace zv::AgentAPI {

// Base of the agent's calls, appended to the server URL.
inline constexpr std::string_view agentv1 = "/Agent/v1/";
// Base of the local-security calls, appended to the server URL.
inline constexpr std::string_view lssv1 = "/Agent/lss/v1/";

}  // namespace zv::AgentAPI
