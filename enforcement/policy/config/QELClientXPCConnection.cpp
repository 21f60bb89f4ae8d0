/*
 * Makes one connection per call to the core daemon's client service, with the remote interface set
 * before the resume, so that the caller gets it ready for proxies.
 */
#include "enforcement/policy/config/QELClientXPCConnection.h"

#include "base/config/names/MachServiceName.h"
#include "base/config/xpc/ClientXPCProtocol.h"

namespace qel {

std::shared_ptr<platform::XpcConnection> QELClientXPCConnection::clientXPCConnection() {
  auto connection = platform::XpcConnection::toService(zv::MachServiceName::coreClient().rawValue,
                                                       platform::XpcServiceScope::system);
  connection->setRemoteInterface(platform::XpcInterface::of<zv::ClientXPCProtocol>());
  connection->resume();
  return connection;
}

}  // namespace qel
