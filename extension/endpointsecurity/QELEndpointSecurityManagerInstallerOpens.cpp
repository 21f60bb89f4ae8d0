// The event provider's side of the installer-open client: made with the provider when the
// service handles installer packages, subscribed while a program is at the Installer's path.
#include "enforcement/policy/helpers/QELHelperMethods.h"
#include "extension/endpointsecurity/QELAuthOpenESClient.h"
#include "extension/endpointsecurity/QELEndpointSecurityManager.h"

namespace qel {

void QELEndpointSecurityManager::createInstallerOpenClient() {
  if (!client_ || !options_.installerOpenClientFactory ||
      !QELHelperMethods::daemonHandlesInstallerPackages())
    return;
  authOpenClient_ = QELAuthOpenESClient::create(options_.installerOpenClientFactory, {});
  log_.debug("Created AUTH_OPEN client");
}

bool QELEndpointSecurityManager::updateInstallerOpenSubscription() {
  if (!authOpenClient_ || !authOpenClient_->isValid() || !client_) return false;
  std::lock_guard lock(openSubscriptionMutex_);
  const bool before = authOpenClient_->isSubscribed();
  const bool after = authOpenClient_->updateSubscription();
  if (before == after) return after;
  const platform::es::EventType opens[] = {platform::es::EventType::NotifyOpen};
  if (after) {
    // From now on the Installer's opens are seen by the installer-open client alone.
    if (!client_->unsubscribe(opens)) log_.error("Failed to unsubscribe to NOTIFY_OPEN events: 1");
  } else if (!client_->subscribe(opens)) {
    log_.error("Failed to subscribe to NOTIFY_OPEN events: 1");
  }
  return after;
}

void QELEndpointSecurityManager::completeInstallHelper(const QELStoredEvent& event) {
  if (authOpenClient_) authOpenClient_->completeInstallHelper(event);
}

}  // namespace qel
