#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "enforcement/policy/xpc/QELNotifierXPC.h"

namespace testing_support {

// A notifier that records each call it receives as one line of text ("postAdvancedMessage:
// /bin/true"), for tests of the enforcement service's side, and answers the calls with a reply
// with set values.
class RecordingNotifier : public qel::QELNotifierXPC {
 public:
  RecordingNotifier() = default;
  ~RecordingNotifier() override;
  void postAdvancedMessage(qel::QELStoredEvent event) override;
  void helperCallback(qel::QELStoredEvent event) override;
  void postNotificationWithCustomMessage(std::string message,
                                         std::optional<std::string> title) override;
  void installPackage(qel::QELStoredEvent event) override;
  void checkAuthenticationStatusForConfiguration(qel::QELAuthenticatorConfiguration configuration,
                                                 platform::XpcReply<std::int64_t> reply) override;
  void showNotificationForMovingMultipleApps() override;
  void disableSafariExtensionsNamed(std::vector<std::string> names,
                                    platform::XpcReply<bool> reply) override;

  // Called with each line as it is recorded.
  void setObserver(std::function<void(const std::string&)> observer);
  std::vector<std::string> calls() const;
  // The calls once there are at least `count`, or those there are after the time-out.
  std::vector<std::string> waitForCalls(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The events of the message windows, in the order they came.
  std::vector<qel::QELStoredEvent> advancedMessages() const;
  // The latest message window's event for the path.
  std::optional<qel::QELStoredEvent> lastAdvancedMessageFor(const std::string& path) const;

  std::atomic<std::int64_t> authenticationStatus = kAuthenticationSucceeded;
  // The answer to a disabling of Safari extensions: true asks for it again (Safari not ready).
  std::atomic<bool> retrySafariDisabling = false;
  // While held, sign-in answers wait (a late answer, whatever the load) until released.
  void holdAuthenticationReplies(bool held);

 private:
  void record(std::string line);

  mutable std::mutex mutex_;
  std::condition_variable recorded_;
  std::vector<std::string> calls_;
  std::vector<qel::QELStoredEvent> advancedMessages_;
  bool holdingReplies_ = false;
  std::vector<std::function<void()>> heldReplies_;
  std::function<void(const std::string&)> observer_;
};

}  // namespace testing_support
