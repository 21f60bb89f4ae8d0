/*
 * Chooses the wording of a request's notification from its status, operation and expiry. The
 * status picks the main branch, and just-in-time rules then override the category and subtitle.
 * Expiry times go through formatExpiry, and nothing is kept between calls.
 */
#include "app/notifications/NotificationTexts.h"

#include <fmt/format.h>

#include <ctime>

#include "enforcement/policy/helpers/RemainingTime.h"
#include "enforcement/policy/xpc/QELUtilityXPC.h"

namespace trelvan {

std::string formatExpiry(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::system_clock::to_time_t(time);
  // localtime_r fills this caller-owned struct, where localtime would share one static buffer
  // between threads.
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[64] = {};
  // %Y is the calendar year; the week-based year (%G) shows late December as the next year.
  ::strftime(text, sizeof text, "%b %d, %Y at %-I:%M:%S %p", &local);
  return text;
}

NotificationTexts notificationTextsFor(const qel::QELStoredEvent& event, std::int64_t status,
                                       const std::string& name, bool hasBundleName,
                                       std::optional<std::chrono::system_clock::time_point> expiry,
                                       std::chrono::system_clock::time_point now) {
  const bool jit = event.isJITElevatedAccessOperation();
  NotificationTexts texts;
  if (status == 3) {
    texts.category = kDeniedCategory;
    // The sign-in time-out wins over the just-in-time wording when an event is both, though the
    // last block still removes its subtitle.
    if (event.authenticatorConfiguration) {
      texts.title = fmt::format("Authentication timed out for {}", name);
      texts.subtitle = "Reopen the application to try again.";
    } else if (jit) {
      texts.title = qel::QELJITElevatedAccessNotificationTitle;
      texts.body = qel::QELJITElevatedAccessNotificationDeniedText;
    } else {
      texts.title = fmt::format("Denied - {}", name);
    }
  } else if (status == 2) {
    texts.category = kApprovedCategory;
    if (jit) {
      texts.title = qel::QELJITElevatedAccessNotificationTitle;
    } else {
      texts.title = fmt::format("Approved - {}", name);
      if (event.isFileCopyInstallOperation() || event.isInstallHelperOperation())
        texts.subtitle = "Click here to continue";
      else if (event.isSudoPluginOperation())
        texts.subtitle = "Command running under sudo";
      else
        texts.subtitle = hasBundleName ? "Click here to launch" : "Manually run from terminal";
    }
    // An approval without an expiry counts for a single run, so there is no remaining time to
    // compute.
    if (!expiry)
      texts.body = "Approved to run one time";
    else if (jit)
      texts.body =
          fmt::format("{} for {}. Expires {}", qel::QELJITElevatedAccessNotificationApprovedText,
                      qel::remainingTime(now, *expiry), formatExpiry(*expiry));
    else
      texts.body = fmt::format("Approved to run within {}. Expires {}.",
                               qel::remainingTime(now, *expiry), formatExpiry(*expiry));
  } else {
    // A pending request that is not just-in-time gets a category but no title here. A status other
    // than 1, 2 or 3 leaves the category empty too, unless the request is just-in-time.
    if (status == 1) texts.category = kGeneralCategory;
    if (jit) texts.title = qel::QELJITElevatedAccessNotificationTitle;
  }
  // Every just-in-time notification is a general one, without a subtitle.
  if (jit) {
    // For example, a denied just-in-time request leaves the first branch with kDeniedCategory and
    // ends with kGeneralCategory.
    texts.category = kGeneralCategory;
    texts.subtitle.reset();
  }
  return texts;
}

}  // namespace trelvan
