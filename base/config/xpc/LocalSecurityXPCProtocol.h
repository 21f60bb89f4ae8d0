#pragma once

#include <string_view>

#include "base/config/util/Uuid.h"
#include "base/config/xpc/UuidXpcCoder.h"
#include "platform/xpc/XpcInterface.h"

namespace zv {

// The local security daemon's service, which does the agent's work on local accounts for the
// core daemon. The daemon queues every request and handles one at a time.
class LocalSecurityXPCProtocol {
 public:
  static constexpr std::string_view kXpcProtocolName = "LocalSecurityXPCProtocol";
  template <typename Methods>
  static void describeXpc(Methods& methods) {
    methods.method("provisionServiceAccountWithCredentialId:with:",
                   &LocalSecurityXPCProtocol::provisionServiceAccount);
  }

  virtual ~LocalSecurityXPCProtocol() = default;
  // Provisions the agent's service account with the credential item; true when the account
  // exists and is valid for Secure Token support.
  virtual void provisionServiceAccount(Uuid credentialId, platform::XpcReply<bool> reply) = 0;
};

}  // namespace zv
