/*
 * Builds the connections through which other processes reach the notification manager, and ends
 * them on destruction. Each is given its peer check and exported object before resume() opens it.
 * start() makes the notifier connection and can take over the utility connection that
 * startUtilityService() builds, while the latter alone yields an object without a notifier.
 * Accepted notifier connections are counted in a shared block, on which
 * waitForNotifierConnection() waits.
 */
#include "app/notifications/QELNotifierServices.h"

#include <unistd.h>

#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "platform/xpc/XpcListener.h"

namespace trelvan {

std::expected<std::unique_ptr<QELNotifierServices>, std::string> QELNotifierServices::start(
    const std::shared_ptr<QELNotificationManager>& manager, bool utilityService,
    std::function<void()> notifierLost) {
  auto services = std::unique_ptr<QELNotifierServices>(new QELNotifierServices());
  auto listener = platform::XpcListener::anonymous();
  if (!listener) return std::unexpected("no notifier endpoint: " + listener.error().description);
  services->notifier_ = qel::QELXPCConnection::initServer(std::move(*listener));
  services->notifier_->setRequiredPeerUid(0);
  services->notifier_->setExportedObject<qel::QELNotifierXPC>(manager);
  // Captures the shared counter, not the services object, so a late call still finds valid memory
  // after that object is destroyed.
  services->notifier_->setAcceptedHandler([connected = services->connected_] {
    {
      std::lock_guard lock(connected->mutex);
      ++connected->count;
    }
    // Notified after the lock is released, so a woken waiter need not block on the mutex again.
    connected->changed.notify_all();
  });
  if (notifierLost) services->notifier_->setInvalidationHandler(std::move(notifierLost));
  if (!services->notifier_->resume())
    return std::unexpected("the notifier endpoint does not listen");
  if (utilityService) {
    auto utility = startUtilityService(manager);
    if (!utility) return std::unexpected(utility.error().reason);
    // Moving the connection out leaves the temporary object's pointer null; otherwise its
    // destructor would invalidate the service just started.
    services->utility_ = std::move((*utility)->utility_);
  }
  return services;
}

std::expected<std::unique_ptr<QELNotifierServices>, QELNotifierServices::UtilityServiceFailure>
QELNotifierServices::startUtilityService(const std::shared_ptr<QELNotificationManager>& manager) {
  auto services = std::unique_ptr<QELNotifierServices>(new QELNotifierServices());
  // The user's own runtime folder whoever the user is, root included: Wrenfield looks for the
  // service there (a root server would otherwise listen in the daemons' folder).
  const auto name = qel::QELXPCNotifierInterface::utilityServiceId();
  const auto listener = platform::XpcListener::forService(name, platform::XpcServiceScope::user);
  services->utility_ = qel::QELXPCConnection::initServer(listener);
  services->utility_->setRequiredPeerUid(::geteuid());
  services->utility_->setExportedObject<qel::QELUtilityXPC>(manager);
  if (!services->utility_->resume()) {
    // Only this case sets taken, letting the caller tell a second instance from a real fault.
    if (listener->servedElsewhere())
      return std::unexpected(UtilityServiceFailure{
          "the utility service " + name + " is taken by another process", true});
    const auto error = listener->startError();
    return std::unexpected(UtilityServiceFailure{
        "the utility service " + name + " cannot listen: " +
        (error ? error->description : std::string("its listener did not start"))});
  }
  return services;
}

QELNotifierServices::~QELNotifierServices() {
  // Either pointer may be null: the utility one when it was not asked for, the notifier one after
  // startUtilityService().
  if (utility_) utility_->invalidate();
  if (notifier_) notifier_->invalidate();
}

bool QELNotifierServices::waitForNotifierConnection(std::chrono::milliseconds timeout) {
  std::unique_lock lock(connected_->mutex);
  // The count never goes down, so this stays true after a connection ends, and returns at once if
  // one came before the call.
  return connected_->changed.wait_for(lock, timeout, [&] { return connected_->count > 0; });
}

// Needs an object made by start(); one from startUtilityService() has no notifier to ask.
platform::XpcEndpoint QELNotifierServices::notifierEndpoint() const {
  return notifier_->listenerObject()->endpoint();
}

}  // namespace trelvan
