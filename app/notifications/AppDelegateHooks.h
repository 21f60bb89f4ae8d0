#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "enforcement/policy/xpc/QELUtilityXPC.h"
#include "platform/xpc/XpcEndpoint.h"

namespace trelvan {

// What the notification manager asks of the application around it (its status item and
// just-in-time admin mode, its link to the self-service application). Every call comes on the
// main executor.
class AppDelegateHooks {
 public:
  using Time = std::chrono::system_clock::time_point;

  virtual ~AppDelegateHooks() = default;
  virtual void setJitMode(qel::QELJITMode mode) = 0;
  virtual void activateJITElevatedAccessUntil(std::optional<Time> expiry) = 0;
  virtual void updateJitActiveApprovalExpiryDateWith(std::optional<Time> expiry) = 0;
  virtual void setServiceNowRitmNumber(std::optional<std::string> number) = 0;
  virtual void setupUtilityConnection(platform::XpcEndpoint endpoint) = 0;
  virtual void toggleJITMode() = 0;
  // A click on a notification: the reopen that follows must not open the self-service window.
  virtual void applicationDidReceiveUserNotificationDefaultAction() = 0;
};

}  // namespace trelvan
