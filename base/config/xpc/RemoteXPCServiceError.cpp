/*
 * Turns the typed client's own failures into readable text and into the general XPC error, whose
 * domain marks it as the client's and whose code is the enumerator's number.
 */
#include "base/config/xpc/RemoteXPCServiceError.h"

#include <string>

namespace zv {

std::string_view description(RemoteXPCServiceError error) {
  switch (error) {
    case RemoteXPCServiceError::serviceTypeMismatch:
      return "The remote service does not implement the expected protocol.";
    case RemoteXPCServiceError::missingBothValueAndError:
      return "The reply carried neither a value nor an error.";
    case RemoteXPCServiceError::decodingFailed:
      return "The reply could not be decoded.";
  }
  // Reached only by a number cast to the enum that matches no enumerator.
  return "Unknown remote service error.";
}

platform::XpcError makeError(RemoteXPCServiceError error, std::string_view detail) {
  std::string text(description(error));
  // The separating space goes in only when a detail follows it.
  if (!detail.empty()) text.append(" ").append(detail);
  return platform::XpcError{std::string(kRemoteXPCServiceErrorDomain), static_cast<int>(error),
                            std::move(text)};
}

}  // namespace zv
