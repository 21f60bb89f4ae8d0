#pragma once

#include <functional>
#include <optional>
#include <string>

#include "selfservice/core/authorization/AuthorizationProtocol.h"

namespace wrenfield {

// What a secured button does with the outcome of its authorization request: run its action on
// a grant; on an authorization failure or an unreachable daemon sound the beep and show an
// alert titled with the error's description (no message, one dismiss button); on any other
// error only log the line below. The action never runs without a grant.
struct AuthButtonReaction {
  bool runAction = false;
  bool beep = false;
  std::optional<std::string> alertTitle;
  std::optional<std::string> logLine;  // error level, category "authorization"

  friend bool operator==(const AuthButtonReaction&, const AuthButtonReaction&) = default;
};

AuthButtonReaction authButtonReaction(const AuthorizationOutcome& outcome);

// A press of a secured button: asks `authorization` for the right and, on the main executor,
// runs `action` on a grant and hands any alert to `present` (which the window shows after the
// beep). The log line is written here.
void pressAuthButton(AuthorizationProtocol& authorization, std::function<void()> action,
                     std::function<void(const AuthButtonReaction&)> present);

}  // namespace wrenfield
