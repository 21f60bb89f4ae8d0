#pragma once

#include <mutex>

#include "platform/ui/NotificationCenter.h"

namespace platform::ui {

// Keeps what is posted, as shown notifications, so tests can read them, answer them as the user
// would (`respond`) and take them away (`dismiss`).
class RecordingNotificationCenter : public NotificationCenter {
 public:
  void requestAuthorization(
      std::function<void(bool granted, std::optional<std::string> error)> answer) override;
  void setCategories(std::vector<NotificationCategory> categories) override;
  void setResponseHandler(std::function<void(const NotificationResponse&)> handler) override;
  void add(NotificationRequest request, Completion completion) override;
  std::vector<std::string> deliveredIdentifiers() override;

  // Every request added, in order.
  std::vector<NotificationRequest> added() const;
  std::vector<NotificationCategory> categories() const;
  // The shown notification of that identifier.
  std::optional<NotificationRequest> shown(const std::string& identifier) const;
  // The user's answer to a shown notification; false when none has the identifier.
  bool respond(const std::string& identifier, std::string_view actionIdentifier);
  // The notification leaves the list without an answer.
  void dismiss(const std::string& identifier);
  // The next add fails with this error.
  void failNextAdd(std::string error);

 private:
  mutable std::mutex mutex_;
  std::vector<NotificationRequest> added_;
  std::vector<NotificationRequest> shown_;
  std::vector<NotificationCategory> categories_;
  std::function<void(const NotificationResponse&)> handler_;
  std::optional<std::string> failNext_;
};

}  // namespace platform::ui
