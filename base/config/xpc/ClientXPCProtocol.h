#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/config/util/Uuid.h"
#include "base/config/xpc/UuidXpcCoder.h"
#include "platform/xpc/XpcInterface.h"

namespace zv {

// The core daemon's service for the enforcement family: what only the core daemon can give
// it. Every answer is absent on failure.
class ClientXPCProtocol {
 public:
  static constexpr std::string_view kXpcProtocolName = "ClientXPCProtocol";
  template <typename Methods>
  static void describeXpc(Methods& methods) {
    using P = ClientXPCProtocol;
    methods.method("retrieveOfflineAuthCode:", &P::retrieveOfflineAuthCode);
    methods.method("retrieveBearerToken:", &P::retrieveBearerToken);
    methods.method("retrieveVerifyCode:reply:", &P::retrieveVerifyCode);
    methods.method("loadJITAdminPolicyInfoWithReply:", &P::loadJITAdminPolicyInfo);
  }

  virtual ~ClientXPCProtocol() = default;
  virtual void retrieveOfflineAuthCode(platform::XpcReply<std::optional<std::string>> reply) = 0;
  virtual void retrieveBearerToken(platform::XpcReply<std::optional<std::string>> reply) = 0;
  virtual void retrieveVerifyCode(std::string authCode,
                                  platform::XpcReply<std::optional<std::string>> reply) = 0;
  // The policy id, whether to send an event, and the action's XML.
  virtual void loadJITAdminPolicyInfo(
      platform::XpcReply<std::optional<Uuid>, std::optional<bool>, std::optional<std::string>>
          reply) = 0;
};

}  // namespace zv
