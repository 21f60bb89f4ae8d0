#pragma once

#include <memory>

#include "platform/xpc/XpcConnection.h"

namespace qel {

// The enforcement family's connection to the core daemon's client service
// ("com.velmora.zvcore.client"), which checks its callers itself.
class QELClientXPCConnection {
 public:
  // A new, resumed connection to the service of the system scope whose remote interface is
  // ClientXPCProtocol. Every call makes a new one; the caller invalidates it.
  static std::shared_ptr<platform::XpcConnection> clientXPCConnection();
};

}  // namespace qel
