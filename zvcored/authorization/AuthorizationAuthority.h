#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/security/CredentialCheckLimiter.h"
#include "platform/authorization/AuthorizationDatabase.h"
#include "platform/codesign/PeerCredentials.h"
#include "platform/log/Logger.h"
#include "platform/xpc/XpcInterface.h"
#include "zvcored/authorization/ConnectionGrant.h"

namespace zv {

// Decides who may use the core service's privileged operations besides root. An
// administrator's name and password, checked for a right, grant the caller's connection and
// give the caller a token: 32 random bytes bound to its uid, pid and process start time, which
// grants other connections of that same process until it expires (at most five minutes, and
// never beyond the process). Tokens stay in this process's memory and are compared in constant
// time.
//
// Guessing is slowed by the shared credential check limiter: one check at a time per caller
// uid, and every refusal (a wrong password, an unknown or foreign token) answered only after a
// delay that holds no thread, so other users' checks never wait for it. Checks run on the
// limiter's threads, never on the service threads.
class AuthorizationAuthority {
 public:
  // The only right that the core service grants.
  static constexpr std::string_view kAgentRight = "com.velmora.preferences.qelagent";
  static constexpr std::chrono::seconds kMaximumLifetime{300};

  AuthorizationAuthority(std::shared_ptr<CredentialCheckLimiter> credentials,
                         std::shared_ptr<platform::AuthorizationDatabase> rights);
  AuthorizationAuthority(const AuthorizationAuthority&) = delete;
  AuthorizationAuthority& operator=(const AuthorizationAuthority&) = delete;

  // Answers the token (hexadecimal) and its lifetime in seconds and grants `grant`, or fails
  // `call` with the denial after the delay. The password is wiped once checked.
  void authorizeRight(const platform::PeerCredentials& caller,
                      std::shared_ptr<ConnectionGrant> grant, std::string right, std::string user,
                      std::string password, platform::XpcReply<std::string, std::int64_t> reply,
                      platform::XpcReplySender call);
  // Grants `grant` one call of the operation and answers true, or fails `call` with the denial
  // after the delay. No token: nothing of the grant outlives that call.
  void authorizeOperation(const platform::PeerCredentials& caller,
                          std::shared_ptr<ConnectionGrant> grant, std::string right,
                          std::string operation, std::string user, std::string password,
                          platform::XpcReply<bool> reply, platform::XpcReplySender call);
  // Grants `grant` with a live token of the presenting process itself and answers true, or
  // fails `call` with the denial after the delay.
  void presentAuthorization(const platform::PeerCredentials& presenter,
                            std::shared_ptr<ConnectionGrant> grant, std::string token,
                            platform::XpcReply<bool> reply, platform::XpcReplySender call);
  // Fails the call with the denial after the delay.
  void refuse(platform::XpcReplySender call);

 private:
  struct Token {
    std::vector<std::uint8_t> bytes;
    uid_t uid = 0;
    pid_t pid = 0;
    unsigned long long startTime = 0;
    ConnectionGrant::Clock::time_point end;
  };

  // Checks the credentials for the right through the limiter; `granted` gets the end of the
  // grant and the caller's start time, a refusal fails `call` (after the delay).
  using Granted = std::function<void(ConnectionGrant::Clock::time_point, unsigned long long)>;
  void check(const platform::PeerCredentials& caller, std::string right, std::string user,
             std::string password, Granted granted, platform::XpcReplySender call);
  bool holdsRight(const std::string& user, const std::string& right) const;
  std::string issueToken(const platform::PeerCredentials& caller, unsigned long long startTime,
                         ConnectionGrant::Clock::time_point end);

  std::shared_ptr<CredentialCheckLimiter> credentials_;
  std::shared_ptr<platform::AuthorizationDatabase> rights_;
  platform::Logger logger_;
  std::mutex mutex_;
  std::vector<Token> tokens_;
};

}  // namespace zv
