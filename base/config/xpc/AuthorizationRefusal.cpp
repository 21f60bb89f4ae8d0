/*
 * Builds the refusal and recognises it by the same domain and code constants, so the two functions
 * must change together.
 */
#include "base/config/xpc/AuthorizationRefusal.h"

#include <string>

#include "base/config/xpc/CoreXPCProtocol.h"
#include "base/security/SecurityError.h"

namespace zv {

platform::XpcError authorizationDenial() {
  return platform::XpcError{
      std::string(CoreXPCProtocol::kAuthorizationErrorDomain),
      CoreXPCProtocol::kAuthorizationDenied,
      SecurityError::authorizationFailed(CoreXPCProtocol::kAuthorizationDenied).description()};
}

bool isAuthorizationDenial(const platform::XpcError& error) {
  // The description is not compared, so its wording may change; -60005 under another domain does
  // not match.
  return error.domain == CoreXPCProtocol::kAuthorizationErrorDomain &&
         error.code == CoreXPCProtocol::kAuthorizationDenied;
}

}  // namespace zv
