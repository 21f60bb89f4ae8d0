#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enforcement/policy/records/QELAuthenticatorConfiguration.h"
#include "enforcement/policy/records/QELStoredEvent.h"
#include "enforcement/policy/xpc/QELStoredEventXpcCoder.h"
#include "platform/xpc/XpcInterface.h"

namespace qel {

// What the user application and the authorization plug-in serve on the anonymous endpoint each
// hands the enforcement service: its way to show the user messages and windows, and to ask
// about the user's sign-in. Every call is one-way except the two with a reply.
class QELNotifierXPC {
 public:
  static constexpr std::string_view kXpcProtocolName = "QELNotifierXPC";
  template <typename Methods>
  static void describeXpc(Methods& methods) {
    methods.method("postAdvancedMessage:", &QELNotifierXPC::postAdvancedMessage);
    methods.method("helperCallback:", &QELNotifierXPC::helperCallback);
    methods.method("postNotificationWithCustomMessage:withTitle:",
                   &QELNotifierXPC::postNotificationWithCustomMessage);
    methods.method("installPackage:", &QELNotifierXPC::installPackage);
    methods.method("checkAuthenticationStatusForConfiguration:withReply:",
                   &QELNotifierXPC::checkAuthenticationStatusForConfiguration);
    methods.method("showNotificationForMovingMultipleApps",
                   &QELNotifierXPC::showNotificationForMovingMultipleApps);
    methods.method("disableSafariExtensionsNamed:withReply:",
                   &QELNotifierXPC::disableSafariExtensionsNamed);
  }

  // The sign-in states of checkAuthenticationStatusForConfiguration.
  static constexpr std::int64_t kAuthenticationPending = 0;
  static constexpr std::int64_t kAuthenticationSucceeded = 1;
  static constexpr std::int64_t kAuthenticationFailed = 2;
  static constexpr std::int64_t kAuthenticationCancelled = 3;

  virtual ~QELNotifierXPC() = default;
  virtual void postAdvancedMessage(QELStoredEvent event) = 0;
  virtual void helperCallback(QELStoredEvent event) = 0;
  virtual void postNotificationWithCustomMessage(std::string message,
                                                 std::optional<std::string> title) = 0;
  virtual void installPackage(QELStoredEvent event) = 0;
  virtual void checkAuthenticationStatusForConfiguration(
      QELAuthenticatorConfiguration configuration, platform::XpcReply<std::int64_t> reply) = 0;
  virtual void showNotificationForMovingMultipleApps() = 0;
  // Replies false when the extensions were switched off, true when the request must be retried.
  virtual void disableSafariExtensionsNamed(std::vector<std::string> names,
                                            platform::XpcReply<bool> reply) = 0;
};

}  // namespace qel
