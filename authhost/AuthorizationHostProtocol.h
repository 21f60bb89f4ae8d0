#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/xpc/XpcInterface.h"

namespace zv {

// The authorization host's service, "com.velmora.authorization": one right asked for on each
// connection. Who asks (the process and its program) is what the kernel says of the
// connection, never anything the request carries.
class AuthorizationHostProtocol {
 public:
  static constexpr std::string_view kXpcProtocolName = "ZVAuthorizationHost";
  static constexpr std::string_view kServiceName = "com.velmora.authorization";
  // The longest right and prompt taken.
  static constexpr std::size_t kMaximumText = 4096;

  // The answers, which are also zvauthorize's exit statuses.
  static constexpr std::int64_t kGranted = 0;
  static constexpr std::int64_t kDenied = 1;
  static constexpr std::int64_t kCancelled = 2;
  static constexpr std::int64_t kError = 3;

  template <typename Methods>
  static void describeXpc(Methods& methods) {
    methods.method("authorizeRight:prompt:withReply:", &AuthorizationHostProtocol::authorizeRight);
  }
  virtual ~AuthorizationHostProtocol() = default;
  virtual void authorizeRight(std::string right, std::optional<std::string> prompt,
                              platform::XpcReply<std::int64_t> reply) = 0;
};

// What the requester serves on the same connection: the host asks it for a name and password
// with the prompt to show. An answer of false is a cancellation.
class AuthorizationRequesterProtocol {
 public:
  static constexpr std::string_view kXpcProtocolName = "ZVAuthorizationRequester";

  template <typename Methods>
  static void describeXpc(Methods& methods) {
    methods.method("credentialsForPrompt:withReply:",
                   &AuthorizationRequesterProtocol::credentialsForPrompt);
  }
  virtual ~AuthorizationRequesterProtocol() = default;
  virtual void credentialsForPrompt(std::string prompt,
                                    platform::XpcReply<bool, std::string, std::string> reply) = 0;
};

}  // namespace zv
