#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "enforcement/execution/approvals/QELSentEvents.h"
#include "enforcement/policy/records/QELAuthenticatorConfiguration.h"
#include "enforcement/policy/records/QELStoredEvent.h"
#include "enforcement/policy/xpc/QELXPCConnection.h"
#include "platform/log/Logger.h"

namespace qel {

// The enforcement service's side of one notifier back-channel: the user application's or the
// authorization plug-in's anonymous endpoint, which each hands over through the control
// service. Message and notification requests go through a small pending list and are sent at
// once; everything else is forwarded straight away. While no validated notifier is connected
// every request fails fast with its line: adds are lost, and requests with a reply answer it
// themselves. Only a launch held for its user's answer is kept then (a qeld that has just
// started has none until the user's application links): its message goes to the first notifier
// of that user that links while the launch still waits, at most kKeptPerUser of a user. At most
// 11 entries wait; a further add is dropped.
// Calls never block: the connection sends and returns. Every event that leaves for a message
// window is kept in sentEvents(), which the answers are checked against.
class QELNotificationQueue {
 public:
  // The service-container keys of the two queues.
  static constexpr std::string_view kCopyHelperKey = "copyHelperNotificationQueue";
  static constexpr std::string_view kAuthPluginKey = "authPluginNotificationQueue";
  static constexpr std::size_t kMaxPending = 11;
  // As many as a user may have launches waiting for a person's answer.
  static constexpr std::size_t kKeptPerUser = 64;

  // The launch an event holds: its user, and when its wait for that user's answer ends.
  struct HeldLaunch {
    uid_t user = 0;
    std::chrono::steady_clock::time_point answerBy;
  };

  QELNotificationQueue() = default;
  QELNotificationQueue(const QELNotificationQueue&) = delete;
  QELNotificationQueue& operator=(const QELNotificationQueue&) = delete;

  // An event is shown as a message window; otherwise the message (with its title) as a
  // notification. The icon goes no further than here. An event of a held launch is kept while
  // no notifier is connected.
  void addEvent(std::optional<QELStoredEvent> event, const std::string& message,
                const std::string& title, std::int64_t icon,
                std::optional<HeldLaunch> held = std::nullopt);
  void flushQueue();
  // Replaces the connection (the previous one is released, not invalidated) and flushes, with
  // the kept events of the owner's launches that still wait. The owner is the uid of the
  // application that handed the endpoint: the events sent are its.
  void setNotifierConnection(std::shared_ptr<QELXPCConnection> connection,
                             std::optional<uid_t> owner = std::nullopt);
  std::shared_ptr<QELXPCConnection> notifierConnection() const;

  void callHelperCallback(const QELStoredEvent& event);
  void callInstallPackage(const QELStoredEvent& event);
  // The reply gets the notifier's sign-in state, or 2 (failed) when it cannot be asked; once.
  void authenticationStatusForConfiguration(const QELAuthenticatorConfiguration& configuration,
                                            std::function<void(std::int64_t)> reply);
  void showNotificationForMovingMultipleApps();
  void callDisableSafariExtensionsNamed(const std::vector<std::string>& names);
  // The reply gets false when the extensions were switched off, true when the request must be
  // retried; false at once for an empty list or without a notifier; once.
  void callDisableSafariExtensionsNamed(const std::vector<std::string>& names,
                                        std::function<void(bool)> reply);

  // The events sent through this queue that an answer may come for.
  QELSentEvents& sentEvents() { return sentEvents_; }

  std::size_t pendingCount() const;
  // Held launches' events kept for a notifier that has not linked yet.
  std::size_t keptCount() const;
  // Tests: while held, flushes leave the entries pending.
  void holdFlushForTesting(bool held) { flushHeld_ = held; }

 private:
  struct Entry {
    std::optional<QELStoredEvent> event;
    std::optional<std::string> message;
    std::optional<std::string> title;
    // A kept event's: since when it waited for a notifier.
    std::optional<std::chrono::steady_clock::time_point> keptSince;
  };
  struct Kept {
    QELStoredEvent event;
    HeldLaunch held;
    std::chrono::steady_clock::time_point since;
  };

  // Whether the event was kept; under keptMutex_.
  bool keep(QELStoredEvent event, const HeldLaunch& held);

  std::optional<platform::XpcRemoteProxy> proxy() const;
  // A proxy whose broken call answers the reply with the fallback (and drops the connection,
  // as the connection's own handler does), so that every reply runs exactly once.
  template <typename Value>
  std::optional<platform::XpcRemoteProxy> replyingProxy(std::function<void(Value)>& reply,
                                                        Value fallback) const;

  platform::Logger log_{"com.velmora.qel", "notificationqueue"};
  mutable std::mutex connectionMutex_;
  std::shared_ptr<QELXPCConnection> notifierConnection_;
  std::optional<uid_t> notifierOwner_;
  mutable std::recursive_mutex pendingMutex_;
  std::vector<Entry> pendingNotifications_;
  std::atomic<bool> flushHeld_ = false;
  QELSentEvents sentEvents_;
  // Taken around the look for a connection and the keeping, and by a new connection before it
  // takes the kept events: none is kept after the connection that should get it took them.
  mutable std::mutex keptMutex_;
  std::vector<Kept> kept_;
};

}  // namespace qel
