#pragma once

#include <string_view>

// The management server's REST paths. A request URL is a base endpoint with one of the relative
// paths appended as a path component; a path ending in "/" is followed by an id component.
namespace zv::AgentAPI {

// Base of the agent's calls, appended to the server URL.
inline constexpr std::string_view agentv1 = "/Agent/v1/";
// Base of the local-security calls, appended to the server URL.
inline constexpr std::string_view lssv1 = "/Agent/lss/v1/";

// Relative to the agent endpoint unless in an LSS group (relative to the local-security one).
namespace Get {
inline constexpr std::string_view applicablePolicies = "applicablePolicies";
inline constexpr std::string_view approvals = "approvals/";
inline constexpr std::string_view clientItems = "clientItems/";
inline constexpr std::string_view clientItemDigests = "clientItemDigests";
inline constexpr std::string_view credentials = "credentials/";
inline constexpr std::string_view discoverableResources = "discoverableResources";
inline constexpr std::string_view reputations = "reputations/";
inline constexpr std::string_view tasks = "tasks";
namespace LSS {
inline constexpr std::string_view passwords = "passwords/";
}  // namespace LSS
}  // namespace Get

namespace Post {
inline constexpr std::string_view approvals = "approvals";
inline constexpr std::string_view approvalsQuery = "approvalsQuery";
inline constexpr std::string_view clientItems = "clientItems";
inline constexpr std::string_view registrations = "registrations";
inline constexpr std::string_view resolveResourceQuery = "resolveResourceQuery";
inline constexpr std::string_view taskStatus = "taskStatus";
namespace LSS {
inline constexpr std::string_view passwordchanges = "passwordchanges";
}  // namespace LSS
}  // namespace Post

}  // namespace zv::AgentAPI
