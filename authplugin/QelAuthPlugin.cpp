/*
 * Hands out mechanisms and keeps one notifier listener current. The generation number in the
 * shared channel, guarded by its mutex, decides whose events count: each listener put in place and
 * each dropListener raises it, so handlers and waits of an earlier listener see a mismatch and
 * start nothing. The first attempt runs on the constructing thread; broken links, unanswered
 * attempts and console changes post later ones to the reconnection queue.
 */
#include "authplugin/QelAuthPlugin.h"

#include <cstring>

#include "authplugin/ControlRequest.h"
#include "authplugin/QELEvaluateMechanism.h"
#include "authplugin/QELNotificationManager.h"
#include "enforcement/policy/xpc/QELDaemonControlXPC.h"
#include "enforcement/policy/xpc/QELXPCConnection.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/xpc/XpcListener.h"

namespace authplugin {

QelAuthPlugin::QelAuthPlugin(const ZvAuthEngineCallbacks* callbacks,
                             std::shared_ptr<platform::ConsoleUserSource> consoleUser)
    : callbacks_(callbacks),
      notificationManager_(std::make_shared<QELNotificationManager>(mainQueue_)),
      consoleUser_(consoleUser ? std::move(consoleUser)
                               : std::shared_ptr(platform::ConsoleUserSource::system())) {
  log_.debug("Initializing QelAuthPlugin.");
  // Set before the console is watched and the first attempt is made, because createConnection
  // gives up when the channel has no owner.
  channel_->owner = this;
  if (!consoleUser_->start([this](const platform::ConsoleUser& user) { consoleUserChanged(user); }))
    log_.notice("The console user cannot be watched: the notifier listener ignores it");
  // Runs here and not on the queue, so construction can last as long as acceptanceWait.
  createConnection();
}

QelAuthPlugin::~QelAuthPlugin() {
  // No console change reaches the plug-in once this returns.
  consoleUser_->stop();
  {
    // The invalidation handler uses the owner while holding this mutex, so it has either finished
    // with the plug-in or will find null.
    std::lock_guard lock(channel_->mutex);
    channel_->owner = nullptr;
  }
  // Also wakes an attempt still waiting on the reconnection queue, whose thread is joined when the
  // members are destroyed; otherwise that join would sit out the rest of acceptanceWait.
  dropListener();
}

void QelAuthPlugin::consoleUserChanged(const platform::ConsoleUser& user) {
  if (user.nobody()) {
    log_.debug("Nobody is at the console: the notifier listener is taken down");
    return dropListener();
  }
  log_.debug("'{}' is at the console: a new notifier listener follows", user.name);
  attemptReconnection();
}

void QelAuthPlugin::dropListener() {
  std::shared_ptr<qel::QELXPCConnection> listener;
  {
    std::lock_guard lock(channel_->mutex);
    // Its breaks start nothing, and an attempt waiting for acceptance ends without another.
    ++channel_->generation;
    // Moved out under the lock but shut down after it, since the invalidation handler takes the
    // same mutex. The channel is left with null, so a second drop finds nothing to shut down.
    listener = std::move(channel_->listener);
  }
  channel_->wake.notify_all();
  if (listener) listener->listenerObject()->shutDown();
}

std::shared_ptr<QELEvaluateMechanism> QelAuthPlugin::mechanism(const char* id,
                                                               ZvAuthEngineRef engine) {
  log_.debug("Getting mechanism for '{}'...", id ? id : "");
  if (!id || (std::strcmp(id, "Evaluate") != 0 && std::strcmp(id, "EvaluateFinderCopy") != 0))
    return nullptr;
  auto mechanism = std::make_shared<QELEvaluateMechanism>(*this, engine);
  // The manager keeps only a weak reference; the returned pointer is what holds the mechanism
  // alive.
  notificationManager_->setPluginMechanism(mechanism);
  return mechanism;
}

void QelAuthPlugin::attemptReconnection() {
  reconnectQueue_.post([this] { createConnection(); });
}

void QelAuthPlugin::createConnection() {
  auto listener = platform::XpcListener::anonymous();
  if (!listener) {
    log_.error("No notifier listener: {}", listener.error().description);
    return;
  }
  auto connection = qel::QELXPCConnection::initServer(std::move(*listener));
  // Root alone, even among the agent's programs: the host is one of them, and its own kind
  // would otherwise be let in at any uid.
  connection->setRequiredPeerUid(0);
  connection->setPlatformRequirements({platform::CodeRequirement::agentProgram().withUid(0)});
  connection->setExportedObject<qel::QELNotifierXPC>(notificationManager_);
  std::uint64_t generation = 0;
  std::shared_ptr<qel::QELXPCConnection> replaced;
  {
    std::lock_guard lock(channel_->mutex);
    // The plug-in is going: the new connection is released before it ever listens.
    if (!channel_->owner) return;
    // With generation 1 listening, a new attempt makes it 2; when listener 1 then breaks, its
    // handler compares 2 with 1 and does nothing.
    generation = ++channel_->generation;
    replaced = std::exchange(channel_->listener, connection);
  }
  // A replaced listener's breaks start nothing: its generation is over.
  if (replaced) replaced->listenerObject()->shutDown();
  // Shared with the handler, which may still run after this function has returned.
  auto accepted = std::make_shared<bool>(false);
  // The channel owns the listener and the listener its handlers, so a strong pointer here would
  // form a cycle that keeps all of them alive.
  std::weak_ptr<Channel> weak = channel_;
  connection->setAcceptedHandler([weak, accepted, generation] {
    auto channel = weak.lock();
    if (!channel) return;
    std::lock_guard lock(channel->mutex);
    if (channel->generation == generation) *accepted = true;
    channel->wake.notify_all();
  });
  connection->setInvalidationHandler([weak, generation] {
    auto channel = weak.lock();
    if (!channel) return;
    std::lock_guard lock(channel->mutex);
    // Calling this under the mutex is fine because it only posts; the attempt itself takes the
    // mutex later, on its own thread.
    if (channel->owner && channel->generation == generation) channel->owner->attemptReconnection();
  });
  if (!connection->resume()) {
    log_.error("The notifier listener does not listen");
    return;
  }
  const auto endpoint = connection->listenerObject()->endpoint();
  // A notice that does not get through is not handled here: no connection comes back, the wait
  // below runs out and a new attempt follows.
  sendControlNotice([&](const auto& control) {
    control.call(&qel::QELDaemonControlXPC::setAuthPluginNotificationListener, endpoint);
  });
  std::unique_lock lock(channel_->mutex);
  const auto current = [&] { return channel_->owner && channel_->generation == generation; };
  // The condition is tested before sleeping, so an acceptance that came between the notice and
  // this lock is not missed. The wait ends on acceptance, on a newer generation, on a departing
  // owner or on timeout; only a timeout with this listener still current leads to another attempt.
  channel_->wake.wait_for(lock, settings_.acceptanceWait, [&] { return *accepted || !current(); });
  if (!*accepted && current()) {
    log_.notice("The enforcement service did not connect back: a new listener follows");
    attemptReconnection();
  }
}

}  // namespace authplugin
