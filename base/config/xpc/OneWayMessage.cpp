#include "base/config/xpc/OneWayMessage.h"

#include <asio/steady_timer.hpp>
#include <atomic>
#include <fmt/format.h>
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
  auto told = std::make_shared<const Lost>(std::move(lost));
  const auto reportEnd = [told, released](const platform::XpcError& error) {
    if (!released->exchange(true) && *told) (*told)(error);
  };
  // A service that could not be reached at all fails the send instead, whenever this runs.
  connection->setInvalidationHandler(
      [reportEnd, name, weak = std::weak_ptr<platform::XpcConnection>(connection)] {
        if (auto ended = weak.lock(); ended && !ended->reachedPeer()) return;
        reportEnd(platform::XpcError::invalid(name));
      });
  // A service that took the message and then went (it closed the connection, ended or
  // restarted) has had it delivered.
  connection->setInterruptionHandler(
      [reportEnd, name, weak = std::weak_ptr<platform::XpcConnection>(connection)] {
        if (auto ended = weak.lock(); ended && ended->sentEverything()) return;
        reportEnd(platform::XpcError::interrupted(name));
      });
  // Connecting is done within resume(). Whether it reached the service is all that decides
  // between failing here and telling `lost`: the service may refuse the caller, or go, before
  // or after this line.
  connection->resume();
  if (!connection->reachedPeer()) {
    released->store(true);
    return std::unexpected(platform::XpcError::invalid(name));
  }
  auto proxy = connection->remoteObjectProxy(reportEnd);
  write(proxy);

  auto timer = std::make_shared<asio::steady_timer>(
      platform::XpcRuntime::context(),
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(grace));
  // A message still waiting when the grace is over is dropped with its connection: the sender
  // hears of it as of any other message that could not go. What the connection had written
  // whole before it closed has gone.
  timer->async_wait([timer, connection, released, told, name](const std::error_code&) {
    if (released->exchange(true)) return;
    connection->invalidate();
    if (!connection->sentEverything() && *told)
      (*told)(platform::XpcError::transport(
          platform::XpcError::connectionInvalid,
          fmt::format("The service {} did not take the message in time.", name)));
  });
  return {};
}

}  // namespace zv
