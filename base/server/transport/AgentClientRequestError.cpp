/*
 * Turns each error code into a fixed English sentence.
 */
#include "base/server/transport/AgentClientRequestError.h"

namespace zv {

std::string AgentClientRequestError::description() const {
  switch (code) {
    case Code::EndpointURLMissing:
      return "The required endpoint URL is invalid or missing.";
    case Code::BearerTokenMissing:
      return "The required bearer token is missing.";
    case Code::RequestTimedOut:
      return "The server did not respond within the specified time.";
    case Code::ResponseUnknown:
      return "The server response is unknown.";
  }
  // Reached only if the code holds a value outside the enumeration; the switch has no default, so
  // compilers can warn about an unhandled code.
  return "The server response is unknown.";
}

}  // namespace zv
