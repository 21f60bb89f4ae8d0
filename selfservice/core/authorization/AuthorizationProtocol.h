#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "base/security/SecurityError.h"
#include "platform/xpc/XpcError.h"

namespace wrenfield {

// Authorization statuses of the agent's right.
inline constexpr std::int32_t kAuthorizationDenied = -60005;
inline constexpr std::int32_t kAuthorizationCanceled = -60006;

// Why a request for the right did not end in a grant: the authorization's own failure (the
// user cancelled, the name and password were refused), the core daemon that could not be
// asked, or anything else.
struct AuthorizationError {
  struct Unexpected {
    std::string description;
  };
  std::variant<zv::SecurityError, platform::XpcError, Unexpected> cause;

  static AuthorizationError failed(std::int32_t status) {
    return {zv::SecurityError::authorizationFailed(status)};
  }
  // The authorization status, for an authorization failure.
  std::optional<std::int32_t> status() const;
  std::string description() const;

  // The same kind of cause with the same status and text.
  friend bool operator==(const AuthorizationError& a, const AuthorizationError& b) {
    return a.cause.index() == b.cause.index() && a.status() == b.status() &&
           a.description() == b.description();
  }
};

// True when the right is granted; an Authorizer never answers false.
using AuthorizationOutcome = std::expected<bool, AuthorizationError>;

// The application's hold on the agent's right "com.velmora.preferences.qelagent", for the
// actions that change the agent. Every operation runs on the main executor.
class AuthorizationProtocol {
 public:
  using Completion = std::function<void(AuthorizationOutcome)>;

  virtual ~AuthorizationProtocol() = default;
  // The application became active.
  virtual void initAuthorization() = 0;
  // The application went to the background: whatever was granted is forgotten.
  virtual void destroyAuthorization() = 0;
  // Obtains the right, asking the user when needed; the completion runs once, on the main
  // executor.
  virtual void authorize(Completion completion) = 0;
};

}  // namespace wrenfield
