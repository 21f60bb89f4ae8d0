/*
 * Binds the core client service name to a factory that, for each peer it is given, wraps the one
 * shared exported object in a new CallerCheckedClientXPC holding that peer and a copy of the
 * requirement.
 */
#include "zvcored/xpc/ClientXPCService.h"

#include "base/config/names/MachServiceName.h"
#include "zvcored/xpc/CallerCheckedClientXPC.h"

namespace zv {

ClientXPCService::ClientXPCService(std::shared_ptr<ClientXPCProtocol> exportedObject,
                                   platform::CodeRequirement requirement)
    : PeerScopedXPCService(
          MachServiceName::coreClient(), platform::XpcExportedObject::of(exportedObject),
          [exportedObject, requirement](const platform::PeerCredentials& peer) {
            return platform::XpcExportedObject::of<ClientXPCProtocol>(
                std::make_shared<CallerCheckedClientXPC>(exportedObject, peer, requirement));
          },
          requirement) {}

}  // namespace zv
