/*
 * Gives the service's own errors their text and the form in which they cross to a caller.
 */
#include "localsecurity/xpc/LocalSecurityXPCInterfaceError.h"

namespace zv::localsecurity {

std::string LocalSecurityXPCInterfaceError::description() const {
  switch (code) {
    case Code::serverCertificateNotFound:
      return "The server certificate could not be retrieved.";
    case Code::passwordUpdateFailed:
      return "The password was not updated.";
  }
  return "Unknown error.";
}

platform::XpcError LocalSecurityXPCInterfaceError::xpcError() const {
  // Codes follow declaration order, 0 for serverCertificateNotFound and 1 for
  // passwordUpdateFailed, so reordering the enum changes what callers receive.
  return {std::string(kDomain), static_cast<std::int64_t>(code), description()};
}

}  // namespace zv::localsecurity
