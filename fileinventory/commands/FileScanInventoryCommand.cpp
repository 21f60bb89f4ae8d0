#include "fileinventory/commands/FileScanInventoryCommand.h"

#include <sys/stat.h>

#include "base/config/names/DataLoadingType.h"
#include "base/config/util/FileQueries.h"
#include "base/contracts/filters/FileSpecificationFilterContract.h"
#include "base/server/events/XmlEvent.h"
#include "fileinventory/FileInventoryLog.h"
#include "fileinventory/commands/FileInventoryError.h"
#include "fileinventory/events/FileInventoryCatalogue.h"
#include "fileinventory/events/FileResources.h"

namespace zv::fileinventory {
namespace {

namespace fs = std::filesystem;

enum class LinkTarget { none, directory, regularFile, other };

LinkTarget linkTarget(const fs::path& link) {
  struct stat status {};
  if (::stat(link.c_str(), &status) != 0) return LinkTarget::none;
  if (S_ISDIR(status.st_mode)) return LinkTarget::directory;
  return S_ISREG(status.st_mode) ? LinkTarget::regularFile : LinkTarget::other;
}

}  // namespace

FileScanInventoryCommand::FileScanInventoryCommand(const FileInventoryServices& services,
                                                   Uuid policyId)
    : logger_(fileInventoryLogger(LogCategory::fileScanInventory)),
      services_(services),
      eventTransport_(services.eventTransport()),
      policyId_(policyId) {}

void FileScanInventoryCommand::run(const std::vector<std::string>& fileSpecificationXml,
                                   const std::vector<std::string>& reportSpecificationXml) {
  logger_.info("Beginning scan of file system...");
  const auto resolver = FileInventoryResolver::make(services_.clientItemLookup(logger_), logger_);
  const auto fileSpecifications = fileFilters(fileSpecificationXml, resolver);
  reportSpecifications_ = fileFilters(reportSpecificationXml, resolver);
  scan(fileSpecifications);
  logger_.info("File system scan ended.");
  logger_.info("Reporting events.");
  sendReportEvents();
}

void FileScanInventoryCommand::scan(const std::vector<FileFilter>& fileSpecifications) {
  if (fileSpecifications.empty()) {
    logger_.error("{}", description(FileInventoryError::noValidFilters));
    return;
  }
  for (const auto& specification : fileSpecifications)
    logger_.info("Received file specification of type {}", specification->contractType().name);
  for (const auto& specification : reportSpecifications_)
    logger_.info("Received report specification of type {}", specification->contractType().name);

  for (const auto& specification : fileSpecifications) {
    const auto* fileSpec =
        dynamic_cast<const FileSpecificationFilterContract*>(specification.get());
    if (!fileSpec) continue;
    // The volumes of the moment, for the walk's mount crossings as well.
    const FixedVolumes volumes(*services_.volumes);
    const FileSystemWalk walk(volumes, logger_);
    if (!fileSpec->filePath().empty()) {
      const fs::path folder(fileSpec->filePath());
      if (FileQueries::checkFileExists(folder) && FileQueries::isDirectory(folder)) {
        scanDirectory(FileQueries::canonicalPath(folder.string()), *fileSpec, walk);
        continue;
      }
    }
    for (const auto& volume : volumes.mountPaths()) scanDirectory(volume, *fileSpec, walk);
  }
}

void FileScanInventoryCommand::scanDirectory(const fs::path& directory,
                                             const FilterContract& fileSpec,
                                             const FileSystemWalk& walk) {
  const auto treatAsFile = [&](const fs::path& path, bool canonical) {
    if (!FileQueries::isApplicationBundle(path)) return;
    logger_.debug("Treating application directory \"{}\" as a file.", path.string());
    scanFile(path, fileSpec, true, canonical);
  };
  walk.walk(directory, [&](const FileSystemWalk::Entry& entry) {
    switch (entry.kind) {
      case FileSystemWalk::Kind::directory:
        if (!fileSpec.filterApplies(entry.path)) return false;
        treatAsFile(entry.path, true);
        return true;
      case FileSystemWalk::Kind::regularFile:
        scanFile(entry.path, fileSpec, false, true);
        return true;
      case FileSystemWalk::Kind::symbolicLink:
        switch (linkTarget(entry.path)) {
          case LinkTarget::none:
            break;
          case LinkTarget::regularFile:
            scanFile(entry.path, fileSpec, false, false);
            break;
          case LinkTarget::directory:
            if (!fileSpec.filterApplies(entry.path)) break;
            treatAsFile(entry.path, false);
            logger_.debug("\"{}\" is a symbolic link (\"reparse point\"); skipping.",
                          entry.path.string());
            break;
          case LinkTarget::other:
            logger_.debug("Skipping {}: it is not a regular file", entry.path.string());
            break;
        }
        return true;
      case FileSystemWalk::Kind::other:
        logger_.debug("Skipping {}: it is not a regular file", entry.path.string());
        return true;
    }
    return true;
  });
}

void FileScanInventoryCommand::scanFile(const fs::path& path, const FilterContract& fileSpec,
                                        bool isAppBundle, bool canonical) {
  const fs::path file = canonical ? path : fs::path(FileQueries::canonicalPath(path.string()));
  if (filesProcessed_.contains(file.string())) return;
  logger_.debug("Scanning file {}...", file.string());
  filesProcessed_.insert(file.string());
  if (!fileSpec.filterApplies(file)) return;

  auto& database = *services_.database;
  const auto failed = [&](const FileHashDatabaseError& error) {
    logger_.error("An error occurred while scanning file '{}': {}", file.string(),
                  error.description());
  };
  if (!FileQueries::checkFileExists(file)) {
    logger_.debug("File '{}' no longer exists.", file.string());
    if (auto removed = database.remove(file); !removed) failed(removed.error());
    return;
  }
  const auto lastWrite = FileQueries::lastWriteTime(file);
  auto freshness = database.containsHashes(file, lastWrite);
  if (!freshness) return failed(freshness.error());
  FileScanItem item;
  if (freshness->current && freshness->item) {
    logger_.debug("File '{}' is already up-to-date.", file.string());
    auto hashes = database.hashes(*freshness->item);
    if (!hashes) return failed(hashes.error());
    auto rights = database.rights(*freshness->item);
    if (!rights) return failed(rights.error());
    item = {std::move(*freshness->item), std::move(*hashes), std::move(*rights)};
  } else {
    logger_.info("Adding file '{}' to hash database.", file.string());
    auto stored = database.fileItem(file, FileHashDatabase::Clock::now());
    if (!stored) return failed(stored.error());
    auto hashes =
        database.updateHashes(file, isAppBundle, *stored, services_.hashAlgorithmProvider);
    if (!hashes) return failed(hashes.error());
    item = {std::move(*stored), std::move(*hashes), std::nullopt};
  }
  report(file, std::move(item), isAppBundle);
}

void FileScanInventoryCommand::report(const fs::path& file, FileScanItem item, bool isAppBundle) {
  const auto& type =
      isAppBundle ? FileInventoryResourceType::applicationBundle() : ResourceType::file();
  for (const auto& specification : reportSpecifications_) {
    if (!specification->filterApplies(file)) continue;
    auto& event = inventoryEvent(specification->itemId());
    const int folderRef = FileResources::folderResourceRef(event, file.parent_path(),
                                                           services_.hashAlgorithmProvider);
    FileResources::addReport(event, file, specification->itemId(), folderRef, item, type);
  }
}

InventoryEvent& FileScanInventoryCommand::inventoryEvent(const Uuid& specId) {
  if (auto found = reportEvents_.find(specId); found != reportEvents_.end()) return found->second;
  auto& event = reportEvents_.emplace(specId, InventoryEvent(services_.configuration.agentId()))
                    .first->second;
  FileResources::addReportFilter(event, specId);
  return event;
}

void FileScanInventoryCommand::sendReportEvents() {
  const auto platformId = services_.configuration.platformId();
  const auto agentId = services_.configuration.agentId();
  if (!platformId) {
    if (!reportEvents_.empty())
      logger_.error("Cannot report the file scan: no platform id in the agent configuration.");
    return;
  }
  for (auto& [specId, event] : reportEvents_) {
    const auto rows = event.thisResource().resourceData().element().select(".//row");
    if (!rows || rows->empty()) continue;
    eventTransport_->send(XmlEvent(Uuid::random(), agentId, *platformId,
                                   DataLoadingType::defaultType(), policyId_, event.element()));
  }
}

}  // namespace zv::fileinventory
