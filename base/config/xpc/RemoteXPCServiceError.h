#pragma once

#include <string_view>

#include "platform/xpc/XpcError.h"

namespace zv {

// The typed client's own failures, besides the connection's errors and the service's.
enum class RemoteXPCServiceError {
  serviceTypeMismatch = 1,       // the connection's remote interface is not the client's protocol
  missingBothValueAndError = 2,  // a reply that carried neither of the two
  decodingFailed = 3,            // reply bytes that do not decode into the requested type
};

inline constexpr std::string_view kRemoteXPCServiceErrorDomain = "com.velmora.zv.remotexpcservice";

std::string_view description(RemoteXPCServiceError error);
platform::XpcError makeError(RemoteXPCServiceError error, std::string_view detail = {});

}  // namespace zv
