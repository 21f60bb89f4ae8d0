#pragma once

#include <string>

#include "platform/xpc/XpcInterface.h"

namespace qel {

// Names and interface of the enforcement service's control service.
class QELXPCControlInterface {
 public:
  // The maker's code-signing team identifier, then ".com.quarvent.qeld.xpc".
  static std::string serviceId();
  // The control protocol, QELDaemonControlXPC.
  static platform::XpcInterface controlInterface();
};

// Names of the user application's services and the interface of its notifier endpoint.
class QELXPCNotifierInterface {
 public:
  static std::string utilityServiceId();
  // The notifier protocol, QELNotifierXPC.
  static platform::XpcInterface notifierInterface();
  // The utility protocol, QELUtilityXPC.
  static platform::XpcInterface utilityInterface();
};

// The interface of the self-service application's endpoint.
class QELXPCWrenfieldInterface {
 public:
  // The just-in-time mode protocol, QELJITModeXPCProtocol.
  static platform::XpcInterface jitModeInterface();
};

}  // namespace qel
