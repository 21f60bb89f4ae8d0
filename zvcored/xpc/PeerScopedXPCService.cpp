/*
 * Refuses a connection that fails the frame's check, and otherwise gives it an object made for its
 * own peer in place of the shared one.
 */
#include "zvcored/xpc/PeerScopedXPCService.h"

namespace zv {

PeerScopedXPCService::PeerScopedXPCService(const MachServiceName& machServiceName,
                                           platform::XpcExportedObject sharedObject,
                                           MakeObject makeObject,
                                           platform::CodeRequirement requirement)
    : XPCService(machServiceName, std::move(sharedObject), std::move(requirement)),
      makeObject_(std::move(makeObject)) {}

bool PeerScopedXPCService::shouldAcceptNewConnection(
    const std::shared_ptr<platform::XpcConnection>& connection) {
  if (!isValidConnection(*connection)) return false;
  // isValidConnection() refuses a connection without peer credentials.
  connection->setExportedObject(makeObject_(*connection->peerCredentials()));
  // Comes last, so that the connection already has its own object when it starts.
  connection->resume();
  return true;
}

}  // namespace zv
