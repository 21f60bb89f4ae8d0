/*
 * Opens a new connection to the control service for each call and hands its proxy to the caller's
 * `send` function. Requests give the connection back to keep it open for the reply, while notices
 * close it at once. When no proxy can be had, `send` is not run.
 */
#include "authplugin/ControlRequest.h"

#include "enforcement/policy/xpc/QELXPCConnection.h"
#include "enforcement/policy/xpc/QELXPCControlInterface.h"

namespace authplugin {

namespace {

std::shared_ptr<qel::QELXPCConnection> validatedControlConnection() {
  auto connection = qel::QELXPCConnection::initClient(qel::QELXPCControlInterface::serviceId(),
                                                      /*privileged=*/true);
  if (!connection) return nullptr;
  // The interface is set before resume, so the connection knows it before any call goes out.
  connection->setRemoteInterface(qel::QELXPCControlInterface::controlInterface());
  if (!connection->resume()) return nullptr;
  return connection;
}

}  // namespace

std::shared_ptr<qel::QELXPCConnection> sendControlRequest(
    const std::function<void(const platform::XpcRemoteProxy&)>& send) {
  auto connection = validatedControlConnection();
  auto proxy = connection ? connection->remoteObjectProxy() : std::nullopt;
  if (!proxy) return nullptr;
  send(*proxy);
  return connection;
}

bool sendControlNotice(const std::function<void(const platform::XpcRemoteProxy&)>& send) {
  auto connection = validatedControlConnection();
  // The synchronous proxy writes the call at once; closing drops what is still queued.
  auto proxy = connection ? connection->synchronousRemoteObjectProxy() : std::nullopt;
  if (!proxy) return false;
  // `send` must finish its call before returning, because the connection is closed right after.
  send(*proxy);
  connection->invalidate();
  return true;
}

}  // namespace authplugin
