#pragma once

#include <functional>
#include <memory>

#include "base/config/settings/AgentConfiguration.h"
#include "base/security/HashAlgorithmProvider.h"
#include "base/server/events/EventTransporter.h"
#include "fileinventory/commands/FileInventoryClientRequest.h"
#include "fileinventory/commands/FileInventoryResolver.h"
#include "fileinventory/database/FileHashDatabase.h"
#include "platform/log/Logger.h"
#include "platform/volumes/VolumeService.h"

namespace zv::fileinventory {

// What every request of the file inventory daemon works with, built once by its start-up: the
// configuration, the one file hash database, the hash algorithms of the configuration, the
// mounted volumes, where events go and where referenced client items come from. Requests run
// side by side and share all of it.
struct FileInventoryServices {
  AgentConfiguration& configuration;
  std::shared_ptr<FileHashDatabase> database;
  HashAlgorithmProvider hashAlgorithmProvider;
  std::shared_ptr<platform::VolumeService> volumes;
  // One transport for the process, built when the first command or rights report is made; a
  // missing agent certificate or key ends the process there with status 1.
  std::function<std::shared_ptr<const EventTransporter>()> eventTransport;
  // Where a command's filters find the client items they reference; lines go to `logger`.
  std::function<FileInventoryResolver::XmlLookup(const platform::Logger& logger)> clientItemLookup;
  // The management-server client of one exchange, made for each request that talks to it.
  std::function<std::expected<std::unique_ptr<FileInventoryClientRequesting>, ServerCallError>()>
      clientRequestMaker;
};

}  // namespace zv::fileinventory
