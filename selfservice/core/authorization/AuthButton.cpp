/*
 * Turns the outcome of an authorization request into a plain reaction value first, then carries it
 * out when the request completes, so the decision can be checked without a window.
 */
#include "selfservice/core/authorization/AuthButton.h"

#include <fmt/format.h>

#include "base/config/names/Constants.h"
#include "platform/log/Logger.h"

namespace wrenfield {

AuthButtonReaction authButtonReaction(const AuthorizationOutcome& outcome) {
  if (outcome) return {.runAction = *outcome};
  const auto& error = outcome.error();
  // Only this cause is logged without telling the user; a cancel (-60006) or a denial (-60005)
  // goes on to the beep and alert.
  if (std::holds_alternative<AuthorizationError::Unexpected>(error.cause))
    return {.logLine = fmt::format(
                "Unexpected authorization error occurred on pressing the secured button: {}",
                error.description())};
  return {.beep = true, .alertTitle = error.description()};
}

void pressAuthButton(AuthorizationProtocol& authorization, std::function<void()> action,
                     std::function<void(const AuthButtonReaction&)> present) {
  authorization.authorize(
      [action = std::move(action), present = std::move(present)](AuthorizationOutcome outcome) {
        const auto reaction = authButtonReaction(outcome);
        if (reaction.logLine)
          platform::Logger(std::string(zv::Constants::ZVWrenfield::bundleID), "authorization")
              .error("{}", *reaction.logLine);
        // The action runs before present() gets the reaction.
        if (reaction.runAction && action) action();
        if (present) present(reaction);
      });
}

}  // namespace wrenfield
