#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/xpc/XpcEndpoint.h"
#include "platform/xpc/XpcInterface.h"

namespace qel {

// The just-in-time admin mode as the user application and the self-service application share it.
enum QELJITMode : std::int64_t {
  QELJITModeOff = 0,
  QELJITModeRequested = 1,
  QELJITModeActive = 2,
  QELJITModeRevoked = 3,
};

// What the user application serves to the self-service application on its utility service:
// the self-service application's own endpoint, for the mode's changes, and its switch. Both
// one-way.
class QELUtilityXPC {
 public:
  static constexpr std::string_view kXpcProtocolName = "QELUtilityXPC";
  template <typename Methods>
  static void describeXpc(Methods& methods) {
    methods.method("setupUtilityConnection:", &QELUtilityXPC::setupUtilityConnection);
    methods.method("toggleJITMode", &QELUtilityXPC::toggleJITMode);
  }

  virtual ~QELUtilityXPC() = default;
  virtual void setupUtilityConnection(platform::XpcEndpoint endpoint) = 0;
  virtual void toggleJITMode() = 0;
};

// What the self-service application serves the user application on its own endpoint: each
// change of the just-in-time admin mode, with the expiry (seconds since 1970) and the service
// desk's request number where there is one. One-way.
class QELJITModeXPCProtocol {
 public:
  static constexpr std::string_view kXpcProtocolName = "QELJITModeXPCProtocol";
  template <typename Methods>
  static void describeXpc(Methods& methods) {
    methods.method("updateJITModeStatusWithMode:expiryDate:ritmNumber:",
                   &QELJITModeXPCProtocol::updateJITModeStatusWithMode);
  }

  virtual ~QELJITModeXPCProtocol() = default;
  virtual void updateJITModeStatusWithMode(std::int64_t mode, std::optional<double> expiryDate,
                                           std::optional<std::string> ritmNumber) = 0;
};

// The texts the user sees about the just-in-time admin mode.
inline constexpr std::string_view QELJITElevatedAccessNotificationTitle = "JIT Admin Privileges";
inline constexpr std::string_view QELJITElevatedAccessNotificationErrorText =
    "JIT Admin Privileges have not been granted because of an error. Please contact your "
    "administrator.";
inline constexpr std::string_view QELJITElevatedAccessNotificationErrorIncorrectPoliciesText =
    "JIT Admin Privileges have not been granted because of incorrect policies. Please contact "
    "your administrator.";
inline constexpr std::string_view QELJITElevatedAccessNotificationNotGrantedText =
    "JIT Admin Privileges have not been granted. Please contact your administrator.";
inline constexpr std::string_view QELJITElevatedAccessNotificationEndText =
    "JIT Admin Privileges have ended.";
inline constexpr std::string_view QELJITElevatedAccessNotificationRevokedText =
    "JIT Admin Privileges have been revoked by your administrator.";
// Filled with the time left.
inline constexpr std::string_view QELJITElevatedAccessNotificationYouHaveLessThanText =
    "You have less than {} remaining until JIT Admin Privileges end.";
inline constexpr std::string_view QELJITElevatedAccessNotificationApprovedText =
    "The request was approved";
inline constexpr std::string_view QELJITElevatedAccessNotificationDeniedText =
    "The request was denied.";
inline constexpr std::string_view QELJITElevatedAccessStartTitle =
    "Request JIT Admin Privileges...";
inline constexpr std::string_view QELJITElevatedAccessWaitingForApprovalTitle =
    "JIT Admin Privileges Request pending";
inline constexpr std::string_view QELJITElevatedAccessRemoveTitle = "Remove JIT Admin Privileges";
// Filled with the time left.
inline constexpr std::string_view QELJITElevatedAccessExpireTooltip =
    "JIT Admin Privileges expire in {}";

}  // namespace qel
