/*
 * Gives the listener two things: the one shared object, and a maker that wraps that object in a
 * new AuthorizingCoreXPC for each accepted peer. The authority is shared by all connections, while
 * the wrapper belongs to one.
 */
#include "zvcored/xpc/CoreXPCService.h"

#include "base/config/names/MachServiceName.h"
#include "zvcored/xpc/AuthorizingCoreXPC.h"

namespace zv {

CoreXPCService::CoreXPCService(std::shared_ptr<CoreXPCProtocol> exportedObject,
                               std::shared_ptr<AuthorizationAuthority> authority,
                               platform::CodeRequirement requirement)
    : PeerScopedXPCService(
          MachServiceName::core(), platform::XpcExportedObject::of(exportedObject),
          [exportedObject, authority](const platform::PeerCredentials& peer) {
            return platform::XpcExportedObject::of<CoreXPCProtocol>(
                std::make_shared<AuthorizingCoreXPC>(exportedObject, authority, peer));
          },
          std::move(requirement)) {}

}  // namespace zv
