#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "selfservice/core/text/DisplayLocale.h"

namespace wrenfield {

// The sidebar's user line: "Admin - <name>" with a red icon while admin rights are granted
// (mode 2), else the name with an accent-coloured icon; the tooltip is the name alone.
struct UserPrivilegesLine {
  std::string text;
  std::string tooltip;
  bool isAdmin = false;
};
UserPrivilegesLine userPrivilegesLine(std::string_view userName, std::int64_t jitMode);

// "JIT Admin Privileges expire in <time left>" while admin rights are granted and their end is
// known, the time left as the user application's countdown writes it ("01:02:03", "2 days";
// "00:00:00" once the end has passed); absent otherwise.
std::optional<std::string> remainingAdminTime(
    std::int64_t jitMode, const std::optional<std::chrono::system_clock::time_point>& expiryDate,
    std::chrono::system_clock::time_point now);

// "Expire <medium date and time>" under the same condition, else empty (no tooltip).
std::string expiryDateTooltip(
    std::int64_t jitMode, const std::optional<std::chrono::system_clock::time_point>& expiryDate,
    const DisplayLocale& locale);

// The request/remove control on the general screen. In mode 1 it is a blue text (the pending
// title, with one space and the request-item number when there is one); otherwise a button
// titled for the mode ("<error>" for an unknown one), disabled while the link to the user
// application is down or a click awaits the next status. A click sends the switch when it can
// and waits for the next status push either way.
class RequestAdminPrivilegesButton {
 public:
  struct Look {
    bool isButton = true;
    std::string title;  // the button's title, or the blue pending text
    bool enabled = false;
  };
  Look look(std::int64_t jitMode, const std::optional<std::string>& ritmNumber,
            bool linkConnected) const;

  // `sendToggle` sends toggleJITMode when a validated link offers it, and says whether it did.
  // Returns whether anything was sent.
  bool click(const std::function<bool()>& sendToggle);
  // Every publication of the status, also of an equal one.
  void statusPublished() { awaitingStatus_ = false; }
  bool awaitingStatus() const { return awaitingStatus_; }

 private:
  bool awaitingStatus_ = false;
};

inline constexpr double kExpiryTextWidth = 180.0;
inline constexpr std::string_view kErrorTitle = "<error>";

}  // namespace wrenfield
