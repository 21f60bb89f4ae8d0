/*
 * Plays the notification service in memory. A request goes into the log of everything added and,
 * unless a failure was armed, into the list of shown ones, which respond and dismiss shrink again.
 * One mutex guards the state, and callbacks run on the caller's thread with the mutex released, so
 * they may call back in.
 */
#include "platform/ui/RecordingNotificationCenter.h"

#include <algorithm>
#include <utility>

namespace platform::ui {

void RecordingNotificationCenter::requestAuthorization(
    std::function<void(bool, std::optional<std::string>)> answer) {
  // Grants at once, before the call returns.
  answer(true, std::nullopt);
}

void RecordingNotificationCenter::setCategories(std::vector<NotificationCategory> categories) {
  std::lock_guard lock(mutex_);
  categories_ = std::move(categories);
}

void RecordingNotificationCenter::setResponseHandler(
    std::function<void(const NotificationResponse&)> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void RecordingNotificationCenter::add(NotificationRequest request, Completion completion) {
  std::optional<std::string> error;
  {
    std::lock_guard lock(mutex_);
    // Copied before the outcome is known, so added() also lists a request that then fails.
    added_.push_back(request);
    if (failNext_) {
      // Clears the armed error as it takes it, so the add after this one succeeds. What was shown
      // under the identifier stays.
      error = std::exchange(failNext_, std::nullopt);
    } else {
      // Keeps identifiers unique among the shown: adding "a", "b", "a" leaves "b", then the new
      // "a".
      std::erase_if(shown_, [&](const auto& s) { return s.identifier == request.identifier; });
      shown_.push_back(std::move(request));
    }
  }
  if (completion) completion(error);
}

std::vector<std::string> RecordingNotificationCenter::deliveredIdentifiers() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> identifiers;
  for (const auto& request : shown_) identifiers.push_back(request.identifier);
  return identifiers;
}

std::vector<NotificationRequest> RecordingNotificationCenter::added() const {
  std::lock_guard lock(mutex_);
  return added_;
}

std::vector<NotificationCategory> RecordingNotificationCenter::categories() const {
  std::lock_guard lock(mutex_);
  return categories_;
}

std::optional<NotificationRequest> RecordingNotificationCenter::shown(
    const std::string& identifier) const {
  std::lock_guard lock(mutex_);
  for (const auto& request : shown_)
    if (request.identifier == identifier) return request;
  return std::nullopt;
}

bool RecordingNotificationCenter::respond(const std::string& identifier,
                                          std::string_view actionIdentifier) {
  std::function<void(const NotificationResponse&)> handler;
  std::optional<NotificationRequest> request;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
    for (const auto& s : shown_)
      if (s.identifier == identifier) request = s;
    // An answered notification goes away, so a second answer to it returns false.
    std::erase_if(shown_, [&](const auto& s) { return s.identifier == identifier; });
  }
  if (!request) return false;
  // Without a handler the answer is dropped, yet the call still returns true because the
  // notification was shown.
  if (handler) handler(NotificationResponse{std::string(actionIdentifier), *request});
  return true;
}

void RecordingNotificationCenter::dismiss(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  std::erase_if(shown_, [&](const auto& s) { return s.identifier == identifier; });
}

void RecordingNotificationCenter::failNextAdd(std::string error) {
  std::lock_guard lock(mutex_);
  // Holds a single error: arming twice before an add keeps only the later one.
  failNext_ = std::move(error);
}

}  // namespace platform::ui
