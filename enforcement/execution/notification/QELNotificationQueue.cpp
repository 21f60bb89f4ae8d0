/*
 * Carries requests to whichever notifier is connected, through two routes. Messages and
 * notifications go through addEvent into a pending list that flushQueue sends and empties; the
 * other requests call the remote proxy directly, and those with a reply get a fallback answer when
 * the call breaks. With no usable proxy an add is refused, except that a held launch's event is
 * kept until setNotifierConnection moves it to the pending list for a matching owner. Three
 * mutexes guard the connection, the pending list and the kept list; keptMutex_ is taken before
 * either of the others.
 */
#include "enforcement/execution/notification/QELNotificationQueue.h"

#include <algorithm>

#include "enforcement/policy/xpc/QELNotifierXPC.h"

namespace qel {
namespace {

// The limit the refusal line names.
constexpr std::size_t kNamedLimit = 10;

// Runs a reply at most once, whichever of the answer and the failure comes first.
template <typename Value>
std::function<void(Value)> once(std::function<void(Value)> reply) {
  // A once_flag can be neither copied nor moved, while std::function copies its target, so flag
  // and reply live behind a shared_ptr. Copies of the returned function share one flag: when the
  // answer runs through one copy, a later failure through another does nothing.
  auto shared = std::make_shared<std::pair<std::once_flag, std::function<void(Value)>>>();
  shared->second = std::move(reply);
  return [shared](Value value) {
    std::call_once(shared->first, [&] {
      if (shared->second) shared->second(value);
    });
  };
}

}  // namespace

// Returns a copy made under the lock, so the caller's connection stays alive even if
// setNotifierConnection replaces it meanwhile.
std::shared_ptr<QELXPCConnection> QELNotificationQueue::notifierConnection() const {
  std::lock_guard lock(connectionMutex_);
  return notifierConnection_;
}

std::optional<platform::XpcRemoteProxy> QELNotificationQueue::proxy() const {
  auto connection = notifierConnection();
  if (!connection) return std::nullopt;
  return connection->remoteObjectProxy();
}

template <typename Value>
std::optional<platform::XpcRemoteProxy> QELNotificationQueue::replyingProxy(
    std::function<void(Value)>& reply, Value fallback) const {
  // On these early returns the reply is still unwrapped and has not run, so the caller must answer
  // it. Once a proxy is returned, the reply belongs to the call and its error handler.
  auto owner = notifierConnection();
  if (!owner || !owner->remoteObjectProxy()) return std::nullopt;
  auto connection = owner->currentConnection();
  if (!connection) return std::nullopt;
  // Written back through the reference, so that the answer lambda the caller builds afterwards
  // copies the same guarded reply as the error handler below.
  reply = once(std::move(reply));
  // The handler holds only a weak reference, so it does not itself keep the connection alive.
  std::weak_ptr<platform::XpcConnection> weak = connection;
  return connection->remoteObjectProxy(
      [log = log_, reply, fallback, weak](const platform::XpcError& error) {
        log.error("Error obtaining remote object proxy: {}", error.description);
        if (auto broken = weak.lock()) broken->invalidate();
        reply(fallback);
      });
}

std::size_t QELNotificationQueue::pendingCount() const {
  std::lock_guard lock(pendingMutex_);
  return pendingNotifications_.size();
}

std::size_t QELNotificationQueue::keptCount() const {
  std::lock_guard lock(keptMutex_);
  return kept_.size();
}

// Prunes before it decides: even a launch refused here first clears out expired entries and an
// earlier one with its pid. Expired entries otherwise stay, and are counted by keptCount(), until
// the next keep or the next connection with an owner.
bool QELNotificationQueue::keep(QELStoredEvent event, const HeldLaunch& held) {
  const auto now = std::chrono::steady_clock::now();
  // A later launch of the same pid has replaced the earlier one, which no answer reaches now.
  std::erase_if(kept_, [&](const Kept& kept) {
    return kept.held.answerBy <= now || (event.pid && kept.event.pid == event.pid);
  });
  if (held.answerBy <= now) return false;
  // The bound is per user, so one user's flood leaves room for another's launches. With 64 of this
  // user's kept, the 65th is refused.
  const auto mine = std::count_if(kept_.begin(), kept_.end(),
                                  [&](const Kept& kept) { return kept.held.user == held.user; });
  if (static_cast<std::size_t>(mine) >= kKeptPerUser) {
    log_.notice("Keeping {} held launches' messages of user {} for a notifier, dropping this one.",
                mine, held.user);
    return false;
  }
  log_.debug("Keeping the message of the launch held for pid {} until a notifier of user {} links.",
             event.pid.value_or(0), held.user);
  kept_.push_back(Kept{std::move(event), held, now});
  return true;
}

void QELNotificationQueue::addEvent(std::optional<QELStoredEvent> event, const std::string& message,
                                    const std::string& title, std::int64_t /*icon*/,
                                    std::optional<HeldLaunch> held) {
  {
    // Held across both the look for a connection and the keeping. It is released before the entry
    // is queued and flushed.
    std::lock_guard keptLock(keptMutex_);
    if (!proxy()) {
      log_.error("No notifier connection, won't add event");
      // The launch waits for its user's answer whether or not the user can be asked yet.
      if (event && held && event->kernelResponseDependsOnMessage == true)
        keep(std::move(*event), *held);
      return;
    }
  }
  // A title alone is not enough to show anything, so it is refused too.
  if (!event && message.empty()) {
    log_.notice("Pending GUI notification attempted without event nor message.");
    return;
  }
  Entry entry{std::move(event), std::nullopt, std::nullopt, std::nullopt};
  if (!message.empty()) entry.message = message;
  if (!title.empty()) entry.title = title;
  {
    std::lock_guard lock(pendingMutex_);
    // Checked before the push: with 10 waiting the 11th is added, with 11 waiting the next is
    // dropped.
    if (pendingNotifications_.size() >= kMaxPending) {
      log_.notice("Pending GUI notification count is over {}, dropping.", kNamedLimit);
      return;
    }
    log_.debug("Adding notification to queue.");
    pendingNotifications_.push_back(std::move(entry));
  }
  flushQueue();
}

void QELNotificationQueue::flushQueue() {
  log_.debug("flushQueue called.");
  auto remote = proxy();
  if (!remote) {
    log_.debug("No notifier connection, won't flush queue");
    return;
  }
  // The entries stay pending and go out with the next flush after the hold ends.
  if (flushHeld_) return;
  log_.debug("Flushing pending notifications.");
  std::optional<uid_t> owner;
  {
    std::lock_guard lock(connectionMutex_);
    owner = notifierOwner_;
  }
  // Held through sending and clearing, so an entry added meanwhile cannot be cleared unsent, and
  // two flushes cannot send the same entry twice.
  std::lock_guard lock(pendingMutex_);
  for (const auto& entry : pendingNotifications_) {
    // An entry with both an event and a message is sent as the event alone.
    if (entry.event) {
      log_.debug("Calling postAdvancedMessage with event {}", entry.event->description());
      // Recorded before the call, so that a quick answer already finds the event it is checked
      // against.
      sentEvents_.record(*entry.event, owner);
      remote->call(&QELNotifierXPC::postAdvancedMessage, *entry.event);
      if (entry.keptSince)
        log_.notice(
            "Sent the message of the launch held for pid {} ('{}') to the notifier of user {} "
            "that linked {} ms after the launch found none.",
            entry.event->pid.value_or(0), entry.event->filePath.value_or(""),
            owner ? std::to_string(*owner) : std::string("(unknown)"),
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  *entry.keptSince)
                .count());
    } else if (entry.message) {
      log_.debug("Calling postNotificationWithCustomMessage");
      remote->call(&QELNotifierXPC::postNotificationWithCustomMessage, *entry.message, entry.title);
    }
  }
  pendingNotifications_.clear();
}

void QELNotificationQueue::setNotifierConnection(std::shared_ptr<QELXPCConnection> connection,
                                                 std::optional<uid_t> owner) {
  log_.debug("Set Notifier Connection");
  {
    // Released before keptMutex_ is taken: addEvent takes keptMutex_ and then connectionMutex_
    // through proxy(), so nesting them the other way round here could deadlock.
    std::lock_guard lock(connectionMutex_);
    notifierConnection_ = std::move(connection);
    notifierOwner_ = owner;
  }
  // The launches of the owner that found no notifier and still wait: only a notifier of their
  // own user is shown them.
  if (owner) {
    std::lock_guard keptLock(keptMutex_);
    // Without a usable proxy the kept events stay where they are for a later connection, rather
    // than moving to a list that cannot be flushed yet.
    if (!kept_.empty() && proxy()) {
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(pendingMutex_);
      std::erase_if(kept_, [&](Kept& kept) {
        if (kept.held.answerBy <= now) return true;
        if (kept.held.user != *owner) return false;
        // kMaxPending is not applied here, so all of a user's kept launches, up to 64, move over
        // in the order they were kept.
        pendingNotifications_.push_back(
            Entry{std::move(kept.event), std::nullopt, std::nullopt, kept.since});
        return true;
      });
    }
  }
  flushQueue();
}

// Bypasses the pending list and is not recorded in sentEvents_; without a notifier the request is
// logged and lost.
void QELNotificationQueue::callHelperCallback(const QELStoredEvent& event) {
  auto remote = proxy();
  if (!remote) {
    log_.error("No notifier connection, can't call callback helper");
    return;
  }
  remote->call(&QELNotifierXPC::helperCallback, event);
}

void QELNotificationQueue::callInstallPackage(const QELStoredEvent& event) {
  auto remote = proxy();
  if (!remote) {
    log_.error("No notifier connection, can't call installPackage:");
    return;
  }
  remote->call(&QELNotifierXPC::installPackage, event);
}

void QELNotificationQueue::authenticationStatusForConfiguration(
    const QELAuthenticatorConfiguration& configuration, std::function<void(std::int64_t)> reply) {
  // From here on reply is the guarded version if a proxy came back, and the caller's own if not.
  auto remote = replyingProxy<std::int64_t>(reply, QELNotifierXPC::kAuthenticationFailed);
  if (!remote) {
    log_.error("No notifier connection, can't check authentication status");
    if (reply) reply(QELNotifierXPC::kAuthenticationFailed);
    return;
  }
  remote->call(&QELNotifierXPC::checkAuthenticationStatusForConfiguration, configuration,
               [reply](std::int64_t status) { reply(status); });
}

void QELNotificationQueue::showNotificationForMovingMultipleApps() {
  auto remote = proxy();
  if (!remote) {
    log_.error("No notifier connection, can't show a notification");
    return;
  }
  log_.debug("Asking notifier in Dravik App to show a notification...");
  remote->call(&QELNotifierXPC::showNotificationForMovingMultipleApps);
}

void QELNotificationQueue::callDisableSafariExtensionsNamed(const std::vector<std::string>& names) {
  callDisableSafariExtensionsNamed(names, [](bool) {});
}

void QELNotificationQueue::callDisableSafariExtensionsNamed(const std::vector<std::string>& names,
                                                            std::function<void(bool)> reply) {
  // Answered before any connection is looked for, so an empty list gives false with or without a
  // notifier.
  if (names.empty()) {
    if (reply) reply(false);
    return;
  }
  auto remote = replyingProxy<bool>(reply, false);
  if (!remote) {
    log_.error("No notifier connection, can't disable {} Safari extension(s)", names.size());
    if (reply) reply(false);
    return;
  }
  remote->call(&QELNotifierXPC::disableSafariExtensionsNamed, names,
               [reply](bool retry) { reply(retry); });
}

}  // namespace qel
