#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "enforcement/policy/xpc/QELNotifierXPC.h"
#include "platform/log/Logger.h"

namespace authplugin {

class QELEvaluateMechanism;
class SerialExecutor;

// What the plug-in serves to the enforcement service on its notifier endpoint: late answers
// (`helperCallback`) go, on the plug-in's serial executor, to the newest mechanism while the
// engine still holds it; everything else is logged and ignored.
class QELNotificationManager : public qel::QELNotifierXPC {
 public:
  explicit QELNotificationManager(SerialExecutor& mainQueue);

  void postAdvancedMessage(qel::QELStoredEvent event) override;
  void helperCallback(qel::QELStoredEvent event) override;
  void postNotificationWithCustomMessage(std::string message,
                                         std::optional<std::string> title) override;
  void installPackage(qel::QELStoredEvent event) override;
  // Nothing of the plug-in signs users in: it answers "failed".
  void checkAuthenticationStatusForConfiguration(qel::QELAuthenticatorConfiguration configuration,
                                                 platform::XpcReply<std::int64_t> reply) override;
  void showNotificationForMovingMultipleApps() override;
  void disableSafariExtensionsNamed(std::vector<std::string> names,
                                    platform::XpcReply<bool> reply) override;

  // Asks the enforcement service about a copied application; the answer comes as a callback.
  void evaluateAppInstall(const std::string& name);
  void processEvent(const qel::QELStoredEvent& event);

  void setPluginMechanism(std::weak_ptr<QELEvaluateMechanism> mechanism);
  std::shared_ptr<QELEvaluateMechanism> pluginMechanism();

 private:
  SerialExecutor& mainQueue_;
  std::mutex mutex_;
  std::weak_ptr<QELEvaluateMechanism> mechanism_;
  platform::Logger log_{"com.velmora.qel.authplugin", "notificationmanager"};
};

}  // namespace authplugin
