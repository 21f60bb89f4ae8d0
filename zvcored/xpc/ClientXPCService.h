#pragma once

#include <memory>

#include "base/config/xpc/ClientXPCProtocol.h"
#include "zvcored/xpc/PeerScopedXPCService.h"

namespace zv {

// The core client service's listener: the frame's caller check when a caller connects, and
// each connection served through its own CallerCheckedClientXPC, which checks the caller again
// before a secret leaves.
class ClientXPCService : public PeerScopedXPCService {
 public:
  ClientXPCService(std::shared_ptr<ClientXPCProtocol> exportedObject,
                   platform::CodeRequirement requirement);
};

}  // namespace zv
