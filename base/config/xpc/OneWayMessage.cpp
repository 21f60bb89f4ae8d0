#include "base/config/xpc/OneWayMessage.h"

#include <asio/steady_timer.hpp>
#include <atomic>
#include <memory>

#include "platform/xpc/XpcConnection.h"
#include "platform/xpc/XpcRuntime.h"

namespace zv {

std::expected<void, platform::XpcError> OneWayMessage::send(const MachServiceName& service,
                                                            platform::XpcInterface remoteInterface,
                                                            const Write& write,
                                                            std::chrono::duration<double> grace,
                                                            Lost lost) {
  const auto& name = service.rawValue;
  auto connection = platform::XpcConnection::toService(name, platform::XpcServiceScope::system);
  connection->setRemoteInterface(std::move(remoteInterface));
  // Told once, and only of an end before the sender let the connection go.
  auto released = std::make_shared<std::atomic<bool>>(false);
  const auto reportEnd = [lost = std::move(lost), released](const platform::XpcError& error) {
    if (!released->exchange(true) && lost) lost(error);
  };
  connection->setInvalidationHandler(
      [reportEnd, name] { reportEnd(platform::XpcError::invalid(name)); });
  // A service that took the message and then went (it closed the connection, ended or
  // restarted) has had it delivered.
  connection->setInterruptionHandler(
      [reportEnd, name, weak = std::weak_ptr<platform::XpcConnection>(connection)] {
        if (auto ended = weak.lock(); ended && ended->sentEverything()) return;
        reportEnd(platform::XpcError::interrupted(name));
      });
  // Connecting is done within resume(): a service that cannot be reached has ended it already.
  connection->resume();
  if (!connection->isValid()) {
    released->store(true);
    return std::unexpected(platform::XpcError::invalid(name));
  }
  auto proxy = connection->remoteObjectProxy(reportEnd);
  write(proxy);

  auto timer = std::make_shared<asio::steady_timer>(
      platform::XpcRuntime::context(),
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(grace));
  timer->async_wait([timer, connection, released](const std::error_code&) {
    if (!released->exchange(true)) connection->invalidate();
  });
  return {};
}

}  // namespace zv
