/*
 * Builds the error for a refused authorization, taking its domain and code from the core protocol
 * and its text from that same code.
 */
#include "selfservice/core/state/CoreDaemonClient.h"

#include "base/security/SecurityError.h"

namespace wrenfield {

platform::XpcError CoreDaemonClient::refusal() {
  return platform::XpcError{
      std::string(zv::CoreXPCProtocol::kAuthorizationErrorDomain),
      zv::CoreXPCProtocol::kAuthorizationDenied,
      zv::SecurityError::authorizationFailed(zv::CoreXPCProtocol::kAuthorizationDenied)
          .description()};
}

}  // namespace wrenfield
