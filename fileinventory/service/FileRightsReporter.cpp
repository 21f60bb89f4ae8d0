/*
 * Builds and sends one inventory event from what the database holds for an item. Rights and hashes
 * are read first, then the folder and the file are added to the event, and the finished event is
 * wrapped with agent and platform ids for the transport. Any failed read, or a missing platform
 * id, ends the report with an error line and nothing sent.
 */
#include "fileinventory/service/FileRightsReporter.h"

#include "base/config/names/DataLoadingType.h"
#include "base/config/util/FileQueries.h"
#include "base/server/events/InventoryEvent.h"
#include "base/server/events/XmlEvent.h"
#include "fileinventory/FileInventoryLog.h"
#include "fileinventory/events/FileInventoryCatalogue.h"
#include "fileinventory/events/FileResources.h"

namespace zv::fileinventory {

FileRightsReporter::FileRightsReporter(const FileInventoryServices& services)
    : services_(services),
      eventTransport_(services.eventTransport()),
      logger_(fileInventoryLogger(LogCategory::fileRightsReporter)) {}

void FileRightsReporter::report(const FileItem& item, const std::filesystem::path& file) const {
  auto& database = *services_.database;
  const auto failed = [&](const FileHashDatabaseError& error) {
    logger_.error("Failed to report rights for {}: {}", file.string(), error.description());
  };
  auto rights = database.rights(item);
  if (!rights) return failed(rights.error());
  // Without rights there is nothing to report, so no event is sent and no line logged.
  if (rights->empty()) return;
  auto hashes = database.hashes(item);
  if (!hashes) return failed(hashes.error());

  const auto agentId = services_.configuration.agentId();
  InventoryEvent event(agentId);
  // The folder goes in first because the file's resource needs its reference.
  const int folderRef =
      FileResources::folderResourceRef(event, file.parent_path(), services_.hashAlgorithmProvider);
  // Counted now, as the rights are moved into the event below and the last log line still needs
  // the number.
  const auto count = rights->size();
  // The type follows what is on disk now, not the flag the file event carried.
  const auto& type = FileQueries::isApplicationBundle(file)
                         ? FileInventoryResourceType::applicationBundle()
                         : ResourceType::file();
  FileResources::addDiscoveredResource(event, file, folderRef,
                                       {item, std::move(*hashes), std::move(*rights)}, type);
  const auto platformId = services_.configuration.platformId();
  if (!platformId) {
    logger_.error("Cannot report rights for {}: no platform id.", file.string());
    return;
  }
  eventTransport_->send(XmlEvent(Uuid::random(), agentId, *platformId,
                                 DataLoadingType::defaultType(), Uuid::zero(), event.element()));
  logger_.info("Reported {} right(s) for {}.", count, file.string());
}

}  // namespace zv::fileinventory
