#pragma once

#include <expected>
#include <memory>
#include <string>

#include "app/notifications/QELNotificationManager.h"
#include "enforcement/policy/xpc/QELXPCConnection.h"
#include "platform/xpc/XpcEndpoint.h"

namespace trelvan {

// The notification manager as the enforcement service and the self-service application reach
// it: the notifier protocol on an anonymous endpoint (handed to the enforcement service with
// setCopyHelperNotificationListener) and, when asked, the utility protocol on its named
// service. Both let in only the agent's own programs.
class QELNotifierServices {
 public:
  static std::expected<std::unique_ptr<QELNotifierServices>, std::string> start(
      const std::shared_ptr<QELNotificationManager>& manager, bool utilityService);
  ~QELNotifierServices();

  platform::XpcEndpoint notifierEndpoint() const;

 private:
  std::shared_ptr<qel::QELXPCConnection> notifier_;
  std::shared_ptr<qel::QELXPCConnection> utility_;
};

}  // namespace trelvan
