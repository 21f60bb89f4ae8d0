#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ui {

// One notification as the desktop shows it.
struct NotificationContent {
  std::string threadIdentifier;
  std::string title;
  std::optional<std::string> subtitle;
  std::optional<std::string> body;
  std::string categoryIdentifier;
  // Whole numbers only: what a click needs to find the event again.
  std::map<std::string, std::int64_t> userInfo;
};

struct NotificationRequest {
  std::string identifier;  // a later request with the same identifier replaces the earlier one
  NotificationContent content;
};

struct NotificationAction {
  std::string identifier;
  std::string title;
};

struct NotificationCategory {
  std::string identifier;
  std::vector<NotificationAction> actions;
  std::string hiddenPreviewsBodyPlaceholder;
  bool customDismissAction = false;  // dismissals are reported as the dismiss action
  bool showTitleInHiddenPreviews = false;
};

// A user's answer to a notification.
struct NotificationResponse {
  std::string actionIdentifier;
  NotificationRequest request;
};

// The desktop's notification service, as the user application needs it. The application's
// backend speaks the desktop notification protocol; tests use RecordingNotificationCenter.
class NotificationCenter {
 public:
  static constexpr std::string_view kDefaultActionIdentifier = "default";
  static constexpr std::string_view kDismissActionIdentifier = "dismiss";

  using Completion = std::function<void(std::optional<std::string> error)>;

  virtual ~NotificationCenter() = default;
  // Answers whether the user lets the application notify, or why that could not be asked.
  virtual void requestAuthorization(
      std::function<void(bool granted, std::optional<std::string> error)> answer) = 0;
  virtual void setCategories(std::vector<NotificationCategory> categories) = 0;
  // Where the user's answers go; called on whatever thread the backend uses.
  virtual void setResponseHandler(std::function<void(const NotificationResponse&)> handler) = 0;
  virtual void add(NotificationRequest request, Completion completion) = 0;
  // The identifiers of the notifications still shown.
  virtual std::vector<std::string> deliveredIdentifiers() = 0;
};

}  // namespace platform::ui
