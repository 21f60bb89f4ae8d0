/*
 * Turns each notifier call into a line of text, which record() stores, signals to waiting threads
 * and passes to the observer. Message windows also keep their events, for lookup by path. One
 * mutex guards the lists, the held replies and the observer, while observers and replies run
 * outside it so that they may call back into this object.
 */
#include "testing/fakeuserapp/RecordingNotifier.h"

#include <thread>

namespace testing_support {
namespace {

std::string pathOf(const qel::QELStoredEvent& event) { return event.filePath.value_or("(null)"); }

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

}  // namespace

// Answers whatever is still held, so that no sign-in reply is dropped unanswered.
RecordingNotifier::~RecordingNotifier() { holdAuthenticationReplies(false); }

void RecordingNotifier::holdAuthenticationReplies(bool held) {
  std::vector<std::function<void()>> released;
  {
    std::lock_guard lock(mutex_);
    holdingReplies_ = held;
    // Swapping empties the list under the lock, so each held reply is given once, in order of
    // arrival.
    if (!held) released.swap(heldReplies_);
  }
  for (auto& reply : released) reply();
}

void RecordingNotifier::record(std::string line) {
  std::function<void(const std::string&)> observer;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(line);
    // A copy, because setObserver may replace the member once the lock is released.
    observer = observer_;
    recorded_.notify_all();
  }
  if (observer) observer(line);
}

void RecordingNotifier::setObserver(std::function<void(const std::string&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

std::vector<std::string> RecordingNotifier::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// May return more than `count` lines, since it copies the whole list, or fewer after the time-out.
std::vector<std::string> RecordingNotifier::waitForCalls(std::size_t count,
                                                         std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  recorded_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
  return calls_;
}

void RecordingNotifier::postAdvancedMessage(qel::QELStoredEvent event) {
  const auto line = "postAdvancedMessage: " + pathOf(event);
  {
    std::lock_guard lock(mutex_);
    // Stored before the line is recorded, so whoever sees the line already finds the event through
    // lastAdvancedMessageFor.
    advancedMessages_.push_back(std::move(event));
  }
  record(line);
}

std::vector<qel::QELStoredEvent> RecordingNotifier::advancedMessages() const {
  std::lock_guard lock(mutex_);
  std::vector<qel::QELStoredEvent> events;
  for (const auto& event : advancedMessages_) events.push_back(event.copy());
  return events;
}

std::optional<qel::QELStoredEvent> RecordingNotifier::lastAdvancedMessageFor(
    const std::string& path) const {
  std::lock_guard lock(mutex_);
  // Searches from the newest: with windows for /a, /b and /a again, "/a" gives the third event. An
  // event without a path matches nothing.
  for (auto event = advancedMessages_.rbegin(); event != advancedMessages_.rend(); ++event)
    if (event->filePath == path) return event->copy();
  return std::nullopt;
}

void RecordingNotifier::helperCallback(qel::QELStoredEvent event) {
  record("helperCallback: " + pathOf(event) + " " + std::to_string(event.response.value_or(0)));
}

void RecordingNotifier::postNotificationWithCustomMessage(std::string message,
                                                          std::optional<std::string> title) {
  record("postNotificationWithCustomMessage:withTitle: " + message + "|" +
         title.value_or("(null)"));
}

void RecordingNotifier::installPackage(qel::QELStoredEvent event) {
  record("installPackage: " + pathOf(event));
}

void RecordingNotifier::checkAuthenticationStatusForConfiguration(
    qel::QELAuthenticatorConfiguration, platform::XpcReply<std::int64_t> reply) {
  record("checkAuthenticationStatusForConfiguration:withReply:");
  {
    std::lock_guard lock(mutex_);
    if (holdingReplies_) {
      // The status is fixed when the call arrives; changing authenticationStatus during the hold
      // does not alter this answer.
      heldReplies_.emplace_back(
          [reply = std::move(reply), status = authenticationStatus.load()] { reply(status); });
      return;
    }
  }
  reply(authenticationStatus);
}

void RecordingNotifier::showNotificationForMovingMultipleApps() {
  // RecordedUserQueue counts this exact text as its marker.
  record("showNotificationForMovingMultipleApps");
}

void RecordingNotifier::disableSafariExtensionsNamed(std::vector<std::string> names,
                                                     platform::XpcReply<bool> reply) {
  record("disableSafariExtensionsNamed:withReply: " + joined(names));
  reply(retrySafariDisabling.load());
}

}  // namespace testing_support
