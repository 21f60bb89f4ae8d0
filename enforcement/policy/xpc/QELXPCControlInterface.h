#pragma once

#include <string>

namespace qel {

// Names of the enforcement service's control service. The interface of its protocol is declared
// with the protocol.
class QELXPCControlInterface {
 public:
  // The maker's code-signing team identifier, then ".com.quarvent.qeld.xpc".
  static std::string serviceId();
};

// Names of the user application's services.
class QELXPCNotifierInterface {
 public:
  static std::string utilityServiceId();
};

}  // namespace qel
