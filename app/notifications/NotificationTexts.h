#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "enforcement/policy/records/QELStoredEvent.h"

namespace trelvan {

// Identifiers of the user application's notifications.
inline constexpr std::string_view kNotificationThread = "QEL_LOCAL_NOTIFICATIONS";
inline constexpr std::string_view kApprovedCategory = "QEL_APPROVED_APPLICATION_CONTROL";
inline constexpr std::string_view kDeniedCategory = "QEL_DENIED_APPLICATION_CONTROL";
inline constexpr std::string_view kGeneralCategory = "QEL_GENERAL_APPLICATION_CONTROL";

struct NotificationTexts {
  std::string title;
  std::optional<std::string> subtitle;
  std::optional<std::string> body;
  std::string category;
  bool operator==(const NotificationTexts&) const = default;
};

// The texts of an event's notification for a request status (1 pending, 2 approved, 3 denied or
// timed out). `name` is the file's bundle name, or its path when it has none.
NotificationTexts notificationTextsFor(const qel::QELStoredEvent& event, std::int64_t status,
                                       const std::string& name, bool hasBundleName,
                                       std::optional<std::chrono::system_clock::time_point> expiry,
                                       std::chrono::system_clock::time_point now);

// A date and time as the notifications show it, "Dec 31, 2026 at 11:59:00 PM", in the local
// time zone and with the calendar year.
std::string formatExpiry(std::chrono::system_clock::time_point time);

}  // namespace trelvan
