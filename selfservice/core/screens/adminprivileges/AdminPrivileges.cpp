/*
 * Turns the JIT mode, the expiry date, the request number and the link state into the texts and
 * the button look of the admin privileges controls. The free functions keep no state. The button
 * keeps one flag: click sets it, look reads it and statusPublished clears it, so a click disables
 * the button until the next status arrives.
 */
#include "selfservice/core/screens/adminprivileges/AdminPrivileges.h"

#include "enforcement/policy/helpers/RemainingTime.h"
#include "enforcement/policy/xpc/QELUtilityXPC.h"
#include "selfservice/core/text/DateFormats.h"
#include "selfservice/core/text/DisplayText.h"

namespace wrenfield {

namespace {

// Both expiry texts go through this test, so they come and go together; a date that arrives with
// another mode is ignored.
bool expiresKnown(std::int64_t jitMode,
                  const std::optional<std::chrono::system_clock::time_point>& expiryDate) {
  return jitMode == qel::QELJITModeActive && expiryDate.has_value();
}

}  // namespace

UserPrivilegesLine userPrivilegesLine(std::string_view userName, std::int64_t jitMode) {
  const bool isAdmin = jitMode == qel::QELJITModeActive;
  return {(isAdmin ? "Admin - " : "") + std::string(userName), std::string(userName), isAdmin};
}

std::optional<std::string> remainingAdminTime(
    std::int64_t jitMode, const std::optional<std::chrono::system_clock::time_point>& expiryDate,
    std::chrono::system_clock::time_point now) {
  if (!expiresKnown(jitMode, expiryDate)) return std::nullopt;
  return "JIT Admin Privileges expire in " + qel::remainingTime(now, *expiryDate);
}

std::string expiryDateTooltip(
    std::int64_t jitMode, const std::optional<std::chrono::system_clock::time_point>& expiryDate,
    const DisplayLocale& locale) {
  if (!expiresKnown(jitMode, expiryDate)) return {};
  return "Expire " + formatDate(*expiryDate, DateFormatter::Style::application, locale);
}

RequestAdminPrivilegesButton::Look RequestAdminPrivilegesButton::look(
    std::int64_t jitMode, const std::optional<std::string>& ritmNumber, bool linkConnected) const {
  Look look;
  switch (jitMode) {
    case qel::QELJITModeRequested:
      // The early return below leaves enabled at its default of false, whatever the link state.
      look.isButton = false;
      look.title = std::string(qel::QELJITElevatedAccessWaitingForApprovalTitle);
      if (ritmNumber) look.title += " " + singleLine(*ritmNumber);
      return look;
    case qel::QELJITModeOff:
    case qel::QELJITModeRevoked:
      look.title = std::string(qel::QELJITElevatedAccessStartTitle);
      break;
    case qel::QELJITModeActive:
      look.title = std::string(qel::QELJITElevatedAccessRemoveTitle);
      break;
    default:
      look.title = std::string(kErrorTitle);
      break;
  }
  look.enabled = linkConnected && !awaitingStatus_;
  return look;
}

bool RequestAdminPrivilegesButton::click(const std::function<bool()>& sendToggle) {
  // An empty function is tested for first, since calling it would throw std::bad_function_call.
  const bool sent = sendToggle && sendToggle();
  // Set even when nothing was sent, so only statusPublished enables the button again.
  awaitingStatus_ = true;
  return sent;
}

}  // namespace wrenfield
