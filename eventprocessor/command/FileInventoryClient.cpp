/*
 * Sends one encoded payload to the file inventory daemon as a one-way message and logs what goes
 * wrong.
 */
#include "eventprocessor/command/FileInventoryClient.h"

#include "base/config/names/MachServiceName.h"
#include "base/config/settings/TimingSettings.h"
#include "base/config/xpc/FileInventoryXPCProtocol.h"
#include "base/config/xpc/OneWayMessage.h"

namespace zv::eventprocessor {

void FileInventoryClient::send(std::string payload) const {
  // The logger is captured by value, so the handler does not depend on this client still existing.
  // It serves both errors returned at once and those reported later.
  const auto logFailure = [logger = logger_](const platform::XpcError& error) {
    logger.error("Error sending events to file inventory daemon: {}", error.description);
  };
  const auto sent = OneWayMessage::send<FileInventoryXPCProtocol>(
      MachServiceName::fileInventory(),
      [&payload](platform::XpcRemoteProxy& proxy) {
        proxy.call(&FileInventoryXPCProtocol::ensureFileHashExistsInDatabase,
                   platform::XpcData(payload.begin(), payload.end()));
      },
      TimingSettings::seconds("fileInventorySendGrace", kDefaultGrace), logFailure);
  if (!sent) logFailure(sent.error());
}

}  // namespace zv::eventprocessor
