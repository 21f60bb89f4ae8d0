#include "zvcored/xpc/CoreXPCService.h"

#include "base/config/names/MachServiceName.h"
#include "zvcored/xpc/AuthorizingCoreXPC.h"

namespace zv {

CoreXPCService::CoreXPCService(std::shared_ptr<CoreXPCProtocol> exportedObject,
                               std::shared_ptr<AuthorizationAuthority> authority,
                               platform::CodeRequirement requirement)
    : XPCService(MachServiceName::core(), exportedObject, std::move(requirement)),
      exportedObject_(std::move(exportedObject)),
      authority_(std::move(authority)) {}

bool CoreXPCService::shouldAcceptNewConnection(
    const std::shared_ptr<platform::XpcConnection>& connection) {
  if (!isValidConnection(*connection)) return false;
  // isValidConnection() refuses a connection without peer credentials.
  connection->setExportedObject(
      platform::XpcExportedObject::of<CoreXPCProtocol>(std::make_shared<AuthorizingCoreXPC>(
          exportedObject_, authority_, *connection->peerCredentials())));
  connection->resume();
  return true;
}

}  // namespace zv
