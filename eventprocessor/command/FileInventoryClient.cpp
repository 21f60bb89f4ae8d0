#include "eventprocessor/command/FileInventoryClient.h"

#include <asio/steady_timer.hpp>
#include <atomic>
#include <memory>

#include "base/config/names/MachServiceName.h"
#include "base/config/settings/TimingSettings.h"
#include "base/config/xpc/FileInventoryXPCProtocol.h"
#include "platform/xpc/XpcConnection.h"
#include "platform/xpc/XpcRemoteProxy.h"
#include "platform/xpc/XpcRuntime.h"

namespace zv::eventprocessor {

void FileInventoryClient::send(std::string payload) const {
  const auto& service = MachServiceName::fileInventory().rawValue;
  auto connection = platform::XpcConnection::toService(service, platform::XpcServiceScope::system);
  connection->setRemoteInterface(platform::XpcInterface::of<FileInventoryXPCProtocol>());
  // A one-way message is dropped with its connection; only an end we did not cause says so.
  auto released = std::make_shared<std::atomic<bool>>(false);
  const auto reportEnd = [logger = logger_, released](const platform::XpcError& error) {
    if (!released->exchange(true))
      logger.error("Error sending events to file inventory daemon: {}", error.description);
  };
  connection->setInvalidationHandler(
      [reportEnd, service] { reportEnd(platform::XpcError::invalid(service)); });
  connection->setInterruptionHandler(
      [reportEnd, service] { reportEnd(platform::XpcError::interrupted(service)); });
  connection->resume();
  connection->remoteObjectProxy(reportEnd).call(
      &FileInventoryXPCProtocol::ensureFileHashExistsInDatabase,
      platform::XpcData(payload.begin(), payload.end()));

  const auto grace = TimingSettings::seconds("fileInventorySendGrace", kDefaultGrace);
  auto timer = std::make_shared<asio::steady_timer>(
      platform::XpcRuntime::context(),
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(grace));
  timer->async_wait([timer, connection, released](const std::error_code&) {
    if (!released->exchange(true)) connection->invalidate();
  });
}

}  // namespace zv::eventprocessor
