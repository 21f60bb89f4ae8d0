#include "zvcored/xpc/ClientXPCService.h"

#include "base/config/names/MachServiceName.h"
#include "zvcored/xpc/CallerCheckedClientXPC.h"

namespace zv {

ClientXPCService::ClientXPCService(std::shared_ptr<ClientXPCProtocol> exportedObject,
                                   platform::CodeRequirement requirement)
    : XPCService(MachServiceName::coreClient(), exportedObject, requirement),
      exportedObject_(std::move(exportedObject)),
      requirement_(std::move(requirement)) {}

bool ClientXPCService::shouldAcceptNewConnection(
    const std::shared_ptr<platform::XpcConnection>& connection) {
  if (!isValidConnection(*connection)) return false;
  // isValidConnection() refuses a connection without peer credentials.
  connection->setExportedObject(
      platform::XpcExportedObject::of<ClientXPCProtocol>(std::make_shared<CallerCheckedClientXPC>(
          exportedObject_, *connection->peerCredentials(), requirement_)));
  connection->resume();
  return true;
}

}  // namespace zv
