#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/codesign/PeerCredentials.h"
#include "platform/system/ConsoleUser.h"
#include "platform/xpc/XpcError.h"

namespace qel {

// Which control calls a caller may make, asked before each call. Callers that run as root
// (the agent's root programs, the authorization plug-in's host, sudo) may make every call;
// the operations with rules of their own still check them. A caller of any other user is a
// user application, which its user steers (windows, ptrace, its memory): it may make only the
// calls the user application sends, and only while its user is the console user. So another
// user's application can neither take the notifier connection, and with it the messages about
// this user's launches, nor answer them, and no user application reaches the plug-in's, the
// sudo plug-in's or the maintenance operations. (The self-service application reaches the
// service only through the user application.) The just-in-time calls are checked again for the
// caller's own name and pid where they are handled.
class QELControlCallerRule {
 public:
  // The error domain of a refused call; its code is kRefused.
  static constexpr std::string_view kDomain = "com.velmora.qel.control";
  static constexpr std::int64_t kRefused = 1;

  // The console user is asked at each call of a caller that is not root.
  explicit QELControlCallerRule(std::shared_ptr<platform::ConsoleUserSource> consoleUser);

  // The operations the user application sends, by wire name.
  static std::span<const std::string_view> userApplicationOperations();

  // Whether the peer may call the method; the refusal says why.
  std::expected<void, platform::XpcError> check(
      const std::optional<platform::PeerCredentials>& peer, std::string_view method) const;
  // The same for the connection whose call runs on this thread (the exported object's gate).
  std::expected<void, platform::XpcError> checkCurrentCaller(std::string_view method) const;

 private:
  const std::shared_ptr<platform::ConsoleUserSource> consoleUser_;
};

}  // namespace qel
