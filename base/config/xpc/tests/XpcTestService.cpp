/*
 * Holds the two methods of the test server that do more than answer at once: one parks replies
 * under a lock, the other calls another service's endpoint and passes on its answer.
 */
#include "base/config/xpc/tests/XpcTestService.h"

#include "platform/xpc/XpcConnection.h"
#include "platform/xpc/XpcRemoteProxy.h"

void XpcTestService::holdReply(platform::XpcReply<std::string> reply) {
  std::lock_guard lock(mutex_);
  held_.push_back(std::move(reply));
}

void XpcTestService::callEndpoint(platform::XpcEndpoint endpoint,
                                  platform::XpcReply<std::string> reply) {
  auto connection = platform::XpcConnection::toEndpoint(std::move(endpoint));
  connection->setRemoteInterface(platform::XpcInterface::of<XpcTestProtocol>());
  connection->resume();
  // Both handlers hold their own copies of the reply and the connection, since they may run after
  // this method has returned.
  connection
      ->remoteObjectProxy([reply, connection](const platform::XpcError& error) {
        reply("error: " + error.description);
      })
      .call(&XpcTestProtocol::reportVersion, [reply, connection](std::string version) {
        reply(version);
        connection->invalidate();
      });
}
