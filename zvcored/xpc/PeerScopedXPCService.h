#pragma once

#include <functional>

#include "base/config/xpc/XPCService.h"

namespace zv {

// A listener whose connections are each served through an object of their own, made for the
// connection's peer once the frame's caller check let it in (an object that checks that peer
// again, or holds what the peer was granted).
class PeerScopedXPCService : public XPCService {
 public:
  using MakeObject = std::function<platform::XpcExportedObject(const platform::PeerCredentials&)>;

  PeerScopedXPCService(const MachServiceName& machServiceName,
                       platform::XpcExportedObject sharedObject, MakeObject makeObject,
                       platform::CodeRequirement requirement);

  bool shouldAcceptNewConnection(
      const std::shared_ptr<platform::XpcConnection>& connection) override;

 private:
  MakeObject makeObject_;
};

}  // namespace zv
