#pragma once

#include <string>

namespace zv {

// Why a management-server client could not be built from the agent configuration. The last two
// codes are never raised by the client itself; callers that time or judge an exchange use them.
struct AgentClientRequestError {
  enum class Code { EndpointURLMissing, BearerTokenMissing, RequestTimedOut, ResponseUnknown };
  Code code;

  std::string description() const;
  friend bool operator==(const AgentClientRequestError&, const AgentClientRequestError&) = default;
};

}  // namespace zv
