#pragma once

#include <memory>

#include "base/config/xpc/ClientXPCProtocol.h"
#include "base/config/xpc/XPCService.h"

namespace zv {

// The core client service's listener: the frame's caller check when a caller connects, and
// each connection served through its own CallerCheckedClientXPC, which checks the caller again
// before a secret leaves.
class ClientXPCService : public XPCService {
 public:
  ClientXPCService(std::shared_ptr<ClientXPCProtocol> exportedObject,
                   platform::CodeRequirement requirement);

  bool shouldAcceptNewConnection(
      const std::shared_ptr<platform::XpcConnection>& connection) override;

 private:
  std::shared_ptr<ClientXPCProtocol> exportedObject_;
  platform::CodeRequirement requirement_;
};

}  // namespace zv
