#pragma once

#include <string>

#include "platform/xpc/XpcError.h"

namespace zv::localsecurity {

// The errors the daemon's service replies with on its own account.
struct LocalSecurityXPCInterfaceError {
  static constexpr std::string_view kDomain = "LocalSecurityXPCInterface.Error";
  enum class Code { serverCertificateNotFound, passwordUpdateFailed };
  Code code;

  std::string description() const;
  // As it crosses to the caller: this domain, the case's number and its description.
  platform::XpcError xpcError() const;
};

}  // namespace zv::localsecurity
