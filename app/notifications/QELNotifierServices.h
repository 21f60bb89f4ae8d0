#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/notifications/QELNotificationManager.h"
#include "enforcement/policy/xpc/QELXPCConnection.h"
#include "platform/xpc/XpcEndpoint.h"

namespace trelvan {

// The notification manager as the enforcement service and the self-service application reach
// it: the notifier protocol on an anonymous endpoint (handed to the enforcement service with
// setCopyHelperNotificationListener) and, when asked, the utility protocol on its named
// service. Both let in only the agent's own programs: the notifier only root's (the enforcement
// service), the utility service only this process's user's.
class QELNotifierServices {
 public:
  // `notifierLost` runs (on a connection's thread) when a connection the enforcement service
  // made to the notifier endpoint ends, as when it restarts.
  static std::expected<std::unique_ptr<QELNotifierServices>, std::string> start(
      const std::shared_ptr<QELNotificationManager>& manager, bool utilityService,
      std::function<void()> notifierLost = {});
  // Why the utility service could not start: `taken` when another process of this user serves
  // it (a second start of the application), otherwise a fault the reason names.
  struct UtilityServiceFailure {
    std::string reason;
    bool taken = false;
  };
  // The utility service alone, for the self-service application of this process's user; fails
  // when another process serves it, or when it cannot listen.
  static std::expected<std::unique_ptr<QELNotifierServices>, UtilityServiceFailure>
  startUtilityService(const std::shared_ptr<QELNotificationManager>& manager);
  ~QELNotifierServices();

  platform::XpcEndpoint notifierEndpoint() const;
  // Whether the enforcement service has connected back to the notifier endpoint (validated)
  // since the start, waiting at most the time given; the application hands the endpoint again
  // when it has not.
  bool waitForNotifierConnection(std::chrono::milliseconds timeout);

 private:
  struct Connected {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
  };
  std::shared_ptr<Connected> connected_ = std::make_shared<Connected>();
  std::shared_ptr<qel::QELXPCConnection> notifier_;
  std::shared_ptr<qel::QELXPCConnection> utility_;
};

}  // namespace trelvan
