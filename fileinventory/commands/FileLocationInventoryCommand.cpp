/*
 * Re-checks the files already in the file hash database and sends the result as one event. run
 * builds the filters, hands them to scan and sends the event scan returns. scan asks scanOneFile
 * about each stored item; that method either returns a path to report at once or queues the item
 * in deletedFiles_ or updatedFiles_, which scan works through afterwards. A failure to list the
 * files or to read a reportable file's stored hashes or rights ends the scan without an event,
 * while other trouble with a single item is logged and the scan goes on.
 */
#include "fileinventory/commands/FileLocationInventoryCommand.h"

#include "base/config/names/DataLoadingType.h"
#include "base/config/util/FileQueries.h"
#include "base/server/events/XmlEvent.h"
#include "fileinventory/FileInventoryLog.h"
#include "fileinventory/commands/FileInventoryError.h"
#include "fileinventory/database/FileUrl.h"
#include "fileinventory/events/FileInventoryCatalogue.h"
#include "fileinventory/events/FileResources.h"

namespace zv::fileinventory {
namespace {

namespace fs = std::filesystem;

// One matching filter is enough, and an empty list matches nothing.
bool anyApplies(const std::vector<FileFilter>& filters, const fs::path& path) {
  for (const auto& filter : filters)
    if (filter->filterApplies(path)) return true;
  return false;
}

// Gives the filters' item ids for the log, separated only between entries: two filters yield "id1,
// id2", none yields an empty string.
std::string joined(const std::vector<FileFilter>& filters) {
  std::string text;
  for (const auto& filter : filters) {
    if (!text.empty()) text += ", ";
    text += filter->itemId().uuidString();
  }
  return text;
}

}  // namespace

// Only a reference to the services is kept, so they must outlive the command.
FileLocationInventoryCommand::FileLocationInventoryCommand(const FileInventoryServices& services,
                                                           Uuid policyId)
    : logger_(fileInventoryLogger(LogCategory::fileLocationInventory)),
      services_(services),
      eventTransport_(services.eventTransport()),
      policyId_(policyId) {}

void FileLocationInventoryCommand::run(const std::vector<std::string>& fileSpecificationXml) {
  logger_.info("FileLocationInventory started.");
  const auto resolver = FileInventoryResolver::make(services_.clientItemLookup(logger_), logger_);
  auto event = scan(fileFilters(fileSpecificationXml, resolver));
  // Nothing is sent after a failed scan, not even the files gathered before the failure.
  if (!event) {
    logger_.error("FileLocationInventory encountered an error: {}", event.error());
    logger_.info("FileLocationInventory ended.");
    return;
  }
  const auto platformId = services_.configuration.platformId();
  const auto agentId = services_.configuration.agentId();
  // The platform id is checked only after the scan, so without one the event is dropped but the
  // removals and new hashes stay in the database.
  if (platformId)
    eventTransport_->send(XmlEvent(Uuid::random(), agentId, *platformId,
                                   DataLoadingType::defaultType(), policyId_, event->element()));
  else
    logger_.error("Cannot report the file location inventory: no platform id.");
  logger_.info("FileLocationInventory ended.");
}

std::expected<InventoryEvent, std::string> FileLocationInventoryCommand::scan(
    const std::vector<FileFilter>& fileSpecifications) {
  if (fileSpecifications.empty())
    return std::unexpected(description(FileInventoryError::noValidFilters));
  logger_.debug("Beginning scan with file specification filters {}", joined(fileSpecifications));
  InventoryEvent event(services_.configuration.agentId());
  // These hold the verdicts of one run. A folder left over from an earlier run would be skipped
  // even if the new specifications match it.
  directoriesToSkip_.clear();
  deletedFiles_.clear();
  updatedFiles_.clear();
  auto& database = *services_.database;

  // The whole list is fetched before anything changes, so the removals and updates further down do
  // not disturb this loop.
  auto items = database.allFiles();
  if (!items) return std::unexpected(items.error().description());
  for (const auto& item : *items) {
    // Nothing means the item was queued, did not match or failed with a log line; in each case
    // there is nothing to report yet.
    const auto file = scanOneFile(item, fileSpecifications);
    if (!file) continue;
    auto hashes = database.hashes(item);
    // Returning here also leaves out the two passes below, so queued items stay as they are in the
    // database and a later run can find them again.
    if (!hashes) return std::unexpected(hashes.error().description());
    auto rights = database.rights(item);
    if (!rights) return std::unexpected(rights.error().description());
    logger_.debug("Adding item for discovered file {} to event.", file->string());
    addFile(event, *file, {item, std::move(*hashes), std::move(*rights)});
  }

  for (const auto& item : deletedFiles_) {
    logger_.debug("Removing item for deleted file \"{}\" from database.", displayPath(item));
    if (auto removed = database.remove(item); !removed)
      logger_.error("Unexpected error updating file hash database for item \"{}\": {}",
                    displayPath(item), removed.error().description());
  }

  for (const auto& item : updatedFiles_) {
    auto file = database.url(item);
    // An error from the url lookup is passed on as if hashing had failed, so the switch below
    // handles both. It also means that file holds a path whenever hashes holds a value, which the
    // dereference in addFile relies on.
    auto hashes =
        file ? database.updateHashes(*file, std::nullopt, item, services_.hashAlgorithmProvider)
             : std::unexpected(file.error());
    if (hashes) {
      addFile(event, *file, {item, std::move(*hashes), std::nullopt});
      continue;
    }
    const auto& error = hashes.error();
    // No case ends the scan: the item is left out of the event and the next one is tried. A
    // missing directory is logged only at debug level, the rest as errors.
    switch (error.code) {
      case FileHashDatabaseError::Code::missingDirectory:
        logger_.debug("File item {} has no directory; skipping", item.name);
        break;
      case FileHashDatabaseError::Code::fileURLIsDirectory:
        logger_.error("Encountered directory {} while updating file hashes; skipping",
                      file ? file->string() : item.name);
        break;
      case FileHashDatabaseError::Code::database:
        logger_.error("Unexpected error updating file hashes for item \"{}\": {}",
                      displayPath(item), error.description());
        break;
      default:
        logger_.error("Error updating file hashes for item \"{}\": {}", displayPath(item),
                      error.description());
        break;
    }
  }
  return event;
}

// The checks run from the folder inwards: known skipped folder, folder filter, existence, file
// filter, freshness. An item leaves at the first check that settles it, so hashes are only
// compared for files that exist and match.
std::optional<fs::path> FileLocationInventoryCommand::scanOneFile(
    const FileItem& item, const std::vector<FileFilter>& filters) {
  auto& database = *services_.database;
  const auto failed = [&](const FileHashDatabaseError& error) -> std::optional<fs::path> {
    if (error.code == FileHashDatabaseError::Code::database)
      logger_.error("Unexpected error accessing file hash database for item \"{}\": {}",
                    displayPath(item), error.description());
    else
      logger_.error("Internal error accessing file hash database for item \"{}\": {}",
                    displayPath(item), error.description());
    return std::nullopt;
  };
  const auto record = database.fileDirectory(item);
  if (!record) return failed(record.error());
  // Two levels can be empty: the query may succeed without finding a directory record, or the
  // record's URL may not give a file path. Both end in the consistency error below.
  const auto folder = *record ? filePathOfUrl((*record)->path) : std::nullopt;
  if (!folder) {
    logger_.error(
        "Internal consistency error: could not find directory (id = {}) for file \"{}\". "
        "Skipping file.",
        item.fileDirectoryId, item.name);
    return std::nullopt;
  }
  // Saves running the filters again for a folder already rejected. With 500 stored files in such a
  // folder, the first one runs the filters and the other 499 stop here.
  if (directoriesToSkip_.contains(*folder)) {
    logger_.debug("Skipping file {} because directory {} wasn't a match.", item.name, *folder);
    return std::nullopt;
  }
  if (!anyApplies(filters, *folder)) {
    logger_.debug("No filters matched directory \"{}\". Skipping it in the future.", *folder);
    directoriesToSkip_.insert(*folder);
    return std::nullopt;
  }
  const auto file = fs::path(*folder) / item.name;
  // Existence is tested before the file's own filter, so a vanished file in a matching folder is
  // queued for removal even when no filter matches its name. Files in rejected folders never get
  // this far and keep their records.
  if (!FileQueries::checkFileExists(file)) {
    logger_.debug("File \"{}\" no longer exists. Marking it for deletions.", item.name);
    deletedFiles_.push_back(item);
    return std::nullopt;
  }
  if (!anyApplies(filters, file)) {
    logger_.debug("No filters matched file \"{}\". Skipping.", file.string());
    return std::nullopt;
  }
  const auto freshness = database.containsHashes(file, FileQueries::lastWriteTime(file));
  // A file that became a folder is not current; its re-hashing says why it is skipped.
  if (!freshness && freshness.error().code != FileHashDatabaseError::Code::fileURLIsDirectory)
    return failed(freshness.error());
  // Only a current file is returned for the first pass. Anything else is queued and gives nothing,
  // so its old hashes are not reported and the third pass alone can add it.
  if (freshness && freshness->current) return file;
  logger_.debug("Marking item \"{}\" for updating as its last write time has changed.",
                file.string());
  updatedFiles_.push_back(item);
  return std::nullopt;
}

void FileLocationInventoryCommand::addFile(InventoryEvent& event, const fs::path& file,
                                           FileScanItem item) {
  // An application bundle is a folder stored as one file. For /Applications/Foo.app the resource
  // gets the bundle type and hangs under the folder /Applications.
  const auto& type = FileQueries::isApplicationBundle(file)
                         ? FileInventoryResourceType::applicationBundle()
                         : ResourceType::file();
  const int folderRef =
      FileResources::folderResourceRef(event, file.parent_path(), services_.hashAlgorithmProvider);
  FileResources::addDiscoveredResource(event, file, folderRef, item, type);
}

std::string FileLocationInventoryCommand::displayPath(const FileItem& item) {
  const auto record = services_.database->fileDirectory(item);
  const auto folder =
      record && *record ? filePathOfUrl((*record)->path) : std::optional<std::string>();
  return folder.value_or("...") + "/" + item.name;
}

}  // namespace zv::fileinventory
