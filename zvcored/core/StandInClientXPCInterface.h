#pragma once

#include "base/config/xpc/ClientXPCProtocol.h"

namespace zv {

// STAND-IN for the object that the core client service exports, until that service is built:
// every operation answers nothing at once.
class StandInClientXPCInterface : public ClientXPCProtocol {
 public:
  void retrieveOfflineAuthCode(platform::XpcReply<std::optional<std::string>> reply) override {
    reply(std::nullopt);
  }
  void retrieveBearerToken(platform::XpcReply<std::optional<std::string>> reply) override {
    reply(std::nullopt);
  }
  void retrieveVerifyCode(std::string,
                          platform::XpcReply<std::optional<std::string>> reply) override {
    reply(std::nullopt);
  }
  void loadJITAdminPolicyInfo(
      platform::XpcReply<std::optional<Uuid>, std::optional<bool>, std::optional<std::string>>
          reply) override {
    reply(std::nullopt, std::nullopt, std::nullopt);
  }
};

}  // namespace zv
