#pragma once

#include <memory>

#include "base/config/xpc/CoreXPCProtocol.h"
#include "zvcored/authorization/AuthorizationAuthority.h"
#include "zvcored/xpc/PeerScopedXPCService.h"

namespace zv {

// The core service's listener: the frame's caller check when a caller connects, and each
// connection served through its own AuthorizingCoreXPC, which holds that connection's grant.
class CoreXPCService : public PeerScopedXPCService {
 public:
  CoreXPCService(std::shared_ptr<CoreXPCProtocol> exportedObject,
                 std::shared_ptr<AuthorizationAuthority> authority,
                 platform::CodeRequirement requirement);
};

}  // namespace zv
