/*
 * Takes the enforcement service's calls on the notifier endpoint and sends it short notices in
 * return. An answer enters at helperCallback, passes through processEvent onto the main queue, and
 * there reaches the mechanism's applyResponse. The mechanism is set by the plug-in and read by
 * callbacks under one mutex. Calls that carry a reply are answered even where nothing is done, so
 * the caller is not left waiting.
 */
#include "authplugin/QELNotificationManager.h"

#include "authplugin/ControlRequest.h"
#include "authplugin/QELEvaluateMechanism.h"
#include "authplugin/SerialExecutor.h"
#include "enforcement/policy/xpc/QELDaemonControlXPC.h"
#include "enforcement/policy/xpc/QELXPCConnection.h"
#include "enforcement/policy/xpc/QELXPCControlInterface.h"

namespace authplugin {

using Control = qel::QELDaemonControlXPC;

// Only binds the reference: the plug-in passes its queue here before that member is constructed,
// so nothing may be posted from this constructor.
QELNotificationManager::QELNotificationManager(SerialExecutor& mainQueue) : mainQueue_(mainQueue) {}

void QELNotificationManager::postAdvancedMessage(qel::QELStoredEvent) {
  log_.notice("-postAdvancedMessage has no implementation");
}

void QELNotificationManager::helperCallback(qel::QELStoredEvent event) {
  log_.debug("Callback for event {}, filepath '{}', response {}", event.idx.value_or(0),
             event.filePath.value_or(""), event.response.value_or(0));
  // An event the kernel is still evaluating ends in the log and does not touch the mechanism.
  if (!event.kernelStillEvaluating()) processEvent(event);
}

void QELNotificationManager::postNotificationWithCustomMessage(std::string,
                                                               std::optional<std::string>) {
  log_.notice("-postNotificationWithCustomMessage: has no implementation");
}

void QELNotificationManager::installPackage(qel::QELStoredEvent) {
  log_.notice("-installPackage: has no implementation");
}

void QELNotificationManager::checkAuthenticationStatusForConfiguration(
    qel::QELAuthenticatorConfiguration, platform::XpcReply<std::int64_t> reply) {
  log_.notice("-checkAuthenticationStatusForConfiguration: has no implementation");
  reply(kAuthenticationFailed);
}

void QELNotificationManager::showNotificationForMovingMultipleApps() {
  log_.debug("invoking showNotificationForMovingMultipleApps on {}",
             qel::QELXPCControlInterface::serviceId());
  sendControlNotice(
      [](const auto& control) { control.call(&Control::showNotificationForMovingMultipleApps); });
}

void QELNotificationManager::disableSafariExtensionsNamed(std::vector<std::string>,
                                                          platform::XpcReply<bool> reply) {
  log_.notice("-disableSafariExtensionsNamed:withReply: is not served by the plug-in");
  reply(false);
}

void QELNotificationManager::evaluateAppInstall(const std::string& name) {
  if (!sendControlNotice(
          [&](const auto& control) { control.call(&Control::evaluateAppCandidate, name); }))
    log_.error("The enforcement service could not be asked about '{}'", name);
}

// The mechanism is picked when the event arrives, not when the queue gets to it: if A is current
// now and B is registered before the work runs, A still gets the response. The weak pointer keeps
// queued work from prolonging A's life; if A is gone by then, the response is dropped.
void QELNotificationManager::processEvent(const qel::QELStoredEvent& event) {
  const auto response = event.response;
  mainQueue_.post([weak = std::weak_ptr(pluginMechanism()), response] {
    if (auto mechanism = weak.lock()) mechanism->applyResponse(response);
  });
}

void QELNotificationManager::setPluginMechanism(std::weak_ptr<QELEvaluateMechanism> mechanism) {
  std::lock_guard lock(mutex_);
  mechanism_ = std::move(mechanism);
}

// Null when no mechanism was set or the last one is destroyed. Otherwise the returned pointer
// keeps it alive after the mutex is released.
std::shared_ptr<QELEvaluateMechanism> QELNotificationManager::pluginMechanism() {
  std::lock_guard lock(mutex_);
  return mechanism_.lock();
}

}  // namespace authplugin
