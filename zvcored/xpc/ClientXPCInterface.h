#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/config/xpc/ClientXPCProtocol.h"
#include "platform/log/Logger.h"
#include "zvcored/xpc/CoreXPCServices.h"

namespace zv {

// What the core daemon gives the enforcement family: the agent's bearer token, offline
// authorization codes and their verify codes, and the just-in-time administrator policy. It
// keeps no state; each call runs as its own task and answers exactly once, nothing on failure.
// Tokens and codes are made on the service threads, which never wait for a manager's strand.
class ClientXPCInterface : public ClientXPCProtocol {
 public:
  static constexpr int kAuthCodeLength = 6;
  static constexpr int kVerifyCodeLength = 12;

  explicit ClientXPCInterface(CoreXPCServices services);

  void retrieveOfflineAuthCode(platform::XpcReply<std::optional<std::string>> reply) override;
  void retrieveBearerToken(platform::XpcReply<std::optional<std::string>> reply) override;
  void retrieveVerifyCode(std::string authCode,
                          platform::XpcReply<std::optional<std::string>> reply) override;
  void loadJITAdminPolicyInfo(
      platform::XpcReply<std::optional<Uuid>, std::optional<bool>, std::optional<std::string>>
          reply) override;

 private:
  void runTask(std::function<void()> task) const;
  std::optional<std::string> verifyCode(const std::string& authCode) const;

  CoreXPCServices services_;
  platform::Logger logger_;
};

}  // namespace zv
