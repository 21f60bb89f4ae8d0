#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/config/xpc/ClientXPCProtocol.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/codesign/PeerCredentials.h"
#include "platform/log/Logger.h"

namespace zv {

// The core client service as one connection sees it. Some callers run as ordinary users, and
// such a caller is trusted only while the kernel keeps its user out of it; so before a secret
// leaves, the caller check runs again on the connection's own peer (still the same process,
// nothing traced, the same program file, still with the program's group). The server's bearer
// token and the offline code go to root callers and to the user application alone: no other
// program of a user needs them. A verify code goes to root callers only. Other calls pass
// straight on.
class CallerCheckedClientXPC : public ClientXPCProtocol {
 public:
  CallerCheckedClientXPC(std::shared_ptr<ClientXPCProtocol> inner, platform::PeerCredentials peer,
                         platform::CodeRequirement requirement);

  void retrieveOfflineAuthCode(platform::XpcReply<std::optional<std::string>> reply) override;
  void retrieveBearerToken(platform::XpcReply<std::optional<std::string>> reply) override;
  void retrieveVerifyCode(std::string authCode,
                          platform::XpcReply<std::optional<std::string>> reply) override;
  void loadJITAdminPolicyInfo(
      platform::XpcReply<std::optional<Uuid>, std::optional<bool>, std::optional<std::string>>
          reply) override;

 private:
  bool callerStillMeetsRequirement(std::string_view operation,
                                   const platform::CodeRequirement& requirement) const;
  // Root, or the user application.
  bool mayHaveServerSecret(std::string_view operation) const;

  std::shared_ptr<ClientXPCProtocol> inner_;
  platform::PeerCredentials peer_;
  platform::CodeRequirement requirement_;
  platform::Logger logger_;
};

}  // namespace zv
