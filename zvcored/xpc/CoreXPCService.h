#pragma once

#include <memory>

#include "base/config/xpc/CoreXPCProtocol.h"
#include "base/config/xpc/XPCService.h"
#include "zvcored/authorization/AuthorizationAuthority.h"

namespace zv {

// The core service's listener: the frame's caller check when a caller connects, and each
// connection served through its own AuthorizingCoreXPC, which holds that connection's grant.
class CoreXPCService : public XPCService {
 public:
  CoreXPCService(std::shared_ptr<CoreXPCProtocol> exportedObject,
                 std::shared_ptr<AuthorizationAuthority> authority,
                 platform::CodeRequirement requirement);

  bool shouldAcceptNewConnection(
      const std::shared_ptr<platform::XpcConnection>& connection) override;

 private:
  std::shared_ptr<CoreXPCProtocol> exportedObject_;
  std::shared_ptr<AuthorizationAuthority> authority_;
};

}  // namespace zv
