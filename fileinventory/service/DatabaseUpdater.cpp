/*
 * Turns a batch of encoded file events into database records. An event first has to name an
 * existing file of the claimed kind; then its item is fetched, and hashes and rights are stored
 * under that item, in this order. A database error ends the event at that step, so a failure on
 * the hashes also leaves its rights unrecorded and unreported.
 */
#include "fileinventory/service/DatabaseUpdater.h"

#include "base/config/util/FileQueries.h"
#include "fileinventory/FileInventoryLog.h"
#include "fileinventory/service/FileRightsReporter.h"

namespace zv::fileinventory {

DatabaseUpdater::DatabaseUpdater(const FileInventoryServices& services, ReportLauncher launchReport)
    : services_(services),
      launchReport_(std::move(launchReport)),
      logger_(fileInventoryLogger(LogCategory::databaseUpdater)) {}

// The batch is decoded as a whole: when that fails, none of its events is recorded.
void DatabaseUpdater::ensureFileHashExists(std::string_view encodedFileEvents) const {
  const auto events = FileEvent::fromPayload(encodedFileEvents);
  if (!events) {
    logger_.error("Error decoding encodedFileEvents: {}", events.error());
    return;
  }
  for (const auto& event : *events) updateDatabase(event);
}

void DatabaseUpdater::updateDatabase(const FileEvent& event) const {
  if (!event.filePath) {
    logger_.debug("Skipping file event with missing filePath");
    return;
  }
  const std::filesystem::path file(*event.filePath);
  // The sender's flag wins over what the disk shows; the disk decides only when no flag was sent.
  const bool bundle = event.isAppBundle.value_or(FileQueries::isApplicationBundle(file));
  if (!FileQueries::checkFileExists(file)) {
    logger_.notice("{} {} does not exist; it won't be added to the file hash database.",
                   bundle ? "Application bundle" : "File", file.string());
    return;
  }
  // Checked before the item is requested, so a directory wrongly sent as a bundle gets no record.
  if (event.isAppBundle.value_or(false) && FileQueries::isDirectory(file) &&
      !FileQueries::isApplicationBundle(file)) {
    logger_.error(
        "Directory {} is not an application bundle; it won't be added to the file hash database.",
        file.string());
    return;
  }
  auto& database = *services_.database;
  const auto failed = [&](const FileHashDatabaseError& error) {
    logger_.error("Error accessing file hash database: {}", error.description());
  };
  const auto item = database.fileItem(file, FileHashDatabase::Clock::now());
  if (!item) return failed(item.error());

  // An empty list of hashes counts as none sent.
  if (event.fileHashes && !event.fileHashes->empty()) {
    for (const auto& sent : *event.fileHashes) {
      // The sender's row ids mean nothing here.
      auto hash = FileHash::detached(sent);
      if (auto stored = database.update(hash, *item); !stored) return failed(stored.error());
    }
  } else {
    const auto stored = database.hashes(*item);
    if (!stored) return failed(stored.error());
    if (stored->empty())
      if (auto hashed = database.updateHashes(*item, bundle, services_.hashAlgorithmProvider);
          !hashed)
        return failed(hashed.error());
  }

  if (event.rightEvents && !event.rightEvents->empty()) {
    if (auto written = database.updateRights(*item, *event.rightEvents); !written)
      return failed(written.error());
    // The report may run after this updater is gone, so it copies the item and path and refers to
    // the services object itself, which must outlive it. It starts only once the rights are
    // written, because the reporter reads them back from the database.
    launchReport_([&services = services_, item = *item, file] {
      FileRightsReporter(services).report(item, file);
    });
  }
}

}  // namespace zv::fileinventory
