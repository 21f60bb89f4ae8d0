/*
 * Walks the file system, brings the hash database up to date and sends one event per reporting
 * specification that received rows. scan starts the walks, scanDirectory sorts what they meet, and
 * scanFile decides whether a file needs hashing and puts it in pending_. flush stores the pending
 * digests in batches and passes each file to report, which writes it to the reports that want it.
 * reportSpecifications_ must be set before the scan and stay unchanged, since pending files refer
 * to it by index. The last flush has to come before sendReportEvents, or the final batch would be
 * missing from the events.
 */
#include "fileinventory/commands/FileScanInventoryCommand.h"

#include <sys/stat.h>

#include "base/config/names/DataLoadingType.h"
#include "base/config/util/FileQueries.h"
#include "base/contracts/filters/FileSpecificationFilterContract.h"
#include "base/server/events/EventUploader.h"
#include "base/server/events/XmlEvent.h"
#include "fileinventory/FileInventoryLog.h"
#include "fileinventory/commands/FileInventoryError.h"
#include "fileinventory/events/FileInventoryCatalogue.h"
#include "fileinventory/events/FileResources.h"
#include "platform/files/RegularFile.h"

namespace zv::fileinventory {
namespace {

namespace fs = std::filesystem;

// An open that failed because the file is no longer the one the walk saw.
bool wasReplaced(const std::error_code& error) {
  // ELOOP belongs here because it is what an open that refuses to follow links returns when a link
  // now stands at the path.
  return error == platform::notRegularFileError() ||
         error == std::errc::no_such_file_or_directory ||
         error == std::errc::too_many_symbolic_link_levels;
}

}  // namespace

// The services are held by reference and must outlive the command.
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
  // Set before the scan, because scanFile matches each file against these while the walk is still
  // running.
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
    // Filters of other types are logged above but start no walk, as only this type carries a
    // folder to begin from.
    if (!fileSpec) continue;
    // The volumes of the moment, for the walk's mount crossings as well.
    const FixedVolumes volumes(*services_.volumes);
    const FileSystemWalk walk(volumes, logger_);
    // A path that is missing or is not a directory is treated like an empty one: the walk covers
    // every fixed volume.
    if (!fileSpec->filePath().empty()) {
      const fs::path folder(fileSpec->filePath());
      if (FileQueries::checkFileExists(folder) && FileQueries::isDirectory(folder)) {
        scanDirectory(FileQueries::canonicalPath(folder.string()), *fileSpec, walk);
        continue;
      }
    }
    for (const auto& volume : volumes.mountPaths()) scanDirectory(volume, *fileSpec, walk);
  }
  // Stores and reports what the last batch left over. With 600 pending files, scanFile flushes
  // twice at 256 and the remaining 88 are handled here.
  flush();
}

void FileScanInventoryCommand::scanDirectory(const fs::path& directory,
                                             const FileSpecificationFilterContract& fileSpec,
                                             const FileSystemWalk& walk) {
  // The reach is tied to this starting directory, so whether a link may be followed depends on
  // where the walk began.
  const WalkReach reach(walk.volumes(), directory);
  walk.walk(directory, [&](const FileSystemWalk::Entry& entry) {
    switch (entry.kind) {
      case FileSystemWalk::Kind::directory:
        // Returning false keeps the walk out of this folder, so nothing below a rejected folder is
        // looked at.
        if (!fileSpec.filterApplies(entry.path, true)) return false;
        // The null status makes scanFile look at the folder itself. Returning true afterwards lets
        // the walk enter a bundle, whose inner files are then handled as files of their own.
        scanBundle(entry.path, fileSpec, nullptr);
        return true;
      case FileSystemWalk::Kind::regularFile:
        scanFile(entry.path, fileSpec, false, entry.status);
        return true;
      case FileSystemWalk::Kind::symbolicLink:
        scanLink(entry.path, fileSpec, reach);
        return true;
      case FileSystemWalk::Kind::other:
        logger_.debug("Skipping {}: it is not a regular file", entry.path.string());
        return true;
    }
    return true;
  });
}

void FileScanInventoryCommand::scanBundle(const fs::path& folder,
                                          const FileSpecificationFilterContract& fileSpec,
                                          const struct stat* status) {
  if (!FileQueries::isApplicationBundle(folder)) return;
  logger_.debug("Treating application directory \"{}\" as a file.", folder.string());
  scanFile(folder, fileSpec, true, status);
}

// Handles a link by its target. A regular file is scanned under the target's path, so
// filesProcessed_ recognises it if the walk also meets it directly. A folder is never walked
// through a link; only a bundle is recorded, as one file.
void FileScanInventoryCommand::scanLink(const fs::path& link,
                                        const FileSpecificationFilterContract& fileSpec,
                                        const WalkReach& reach) {
  const auto target = reach.follow(link);
  if (!target) {
    // Other refusals end here without a log line.
    if (target.error() == WalkReach::Refusal::beyondReach)
      logger_.debug("Not following {}: it leads out of the scan of {}", link.string(),
                    reach.root().string());
    return;
  }
  const auto mode = target->status.st_mode;
  if (S_ISREG(mode)) return scanFile(target->path, fileSpec, false, &target->status);
  if (!S_ISDIR(mode)) {
    logger_.debug("Skipping {}: it is not a regular file", link.string());
    return;
  }
  // The folder rule is applied to the link's own path, while scanFile later applies the file rule
  // to the target's path.
  if (!fileSpec.filterApplies(link, true)) return;
  scanBundle(target->path, fileSpec, &target->status);
  logger_.debug("\"{}\" is a symbolic link (\"reparse point\"); skipping.", link.string());
}

// Takes one file from first sight to pending_. Files already met, not matching or gone stop early;
// a current file is queued with its stored hashes and a new or changed one with fresh digests. An
// error is logged and ends only this file.
void FileScanInventoryCommand::scanFile(const fs::path& file,
                                        const FileSpecificationFilterContract& fileSpec,
                                        bool isAppBundle, const struct stat* seen) {
  // The file counts as met before any filter is asked, so a later specification does not get to
  // judge it again.
  if (filesProcessed_.meet(file.native())) return;
  logger_.debug("Scanning file {}...", file.string());
  // One look at the file serves the filter, the existence test, the date and the database.
  const auto status = seen ? fileStatus(file, *seen) : fileStatus(file);
  if (!fileSpec.filterApplies(file, status.directory)) return;

  auto& database = *services_.database;
  const auto failed = [&](const FileHashDatabaseError& error) {
    logger_.error("An error occurred while scanning file '{}': {}", file.string(),
                  error.description());
  };
  if (!status.exists) {
    logger_.debug("File '{}' no longer exists.", file.string());
    // A matching file that has vanished since the walk listed it also loses its database record.
    if (auto removed = database.remove(file); !removed) failed(removed.error());
    return;
  }
  // Up to kFilesPerTransaction lookups share one read of the database.
  database.holdReads();
  // pending_ cannot set this limit alone: current files that no report wants are never queued, so
  // a long run of them triggers no flush. This counter lets the read go regardless.
  if (++heldLookups_ >= kFilesPerTransaction) {
    heldLookups_ = 0;
    database.releaseReads();
    database.holdReads();
  }
  auto freshness = database.containsHashes(file, status, status.lastWrite);
  if (!freshness) return failed(freshness.error());
  // Hashes and rights are read, and files kept for the report, only for the reporting
  // specifications that want the file.
  auto reports = reportingSpecificationsFor(file, status.directory);
  // A file reported current but without a stored item takes the other branch and is hashed, since
  // there is nothing to read hashes or rights from.
  if (freshness->current && freshness->item) {
    logger_.debug("File '{}' is already up-to-date.", file.string());
    if (reports.empty()) return;
    auto hashes = database.hashes(*freshness->item);
    if (!hashes) return failed(hashes.error());
    auto rights = database.rights(*freshness->item);
    if (!rights) return failed(rights.error());
    pending_.push_back(
        {file, isAppBundle, std::move(reports),
         FileScanItem{std::move(*freshness->item), std::move(*hashes), std::move(*rights)},
         std::nullopt});
  } else {
    logger_.info("Adding file '{}' to hash database.", file.string());
    // The bytes read are those of the file the walk saw, never of what took its place since.
    std::unique_ptr<FileInputStream> contents;
    // A directory reaching this point is an application bundle; it has no single stream to open,
    // so contents stays null for digestsOf.
    if (!status.directory) {
      auto opened = openAsSeen(file, status);
      if (!opened) {
        if (wasReplaced(opened.error()))
          logger_.debug("File '{}' changed since the walk saw it; it is not reported.",
                        file.string());
        else
          logger_.error("Unable to open input stream for {}", file.string());
        return;
      }
      contents = std::move(*opened);
    }
    auto digests = database.digestsOf(file, status, isAppBundle, FileHashDatabase::Clock::now(),
                                      services_.hashAlgorithmProvider, contents.get());
    if (!digests) return failed(digests.error());
    if (digests->hashes.empty()) {
      // Unreadable or gone since: it stays due, for the next run.
      logger_.debug("File '{}' gave no digests; it is not reported.", file.string());
      return;
    }
    // Queued even when no report wants the file, because its digests still have to be stored.
    pending_.push_back({file, isAppBundle, std::move(reports), std::nullopt, std::move(*digests)});
  }
  if (pending_.size() >= kFilesPerTransaction) flush();
}

// Returns indexes rather than filters, so a pending file stays small. File specifications are also
// told whether the path is a directory; other filters get only the path.
std::vector<std::size_t> FileScanInventoryCommand::reportingSpecificationsFor(
    const fs::path& file, bool isDirectory) const {
  std::vector<std::size_t> matching;
  for (std::size_t index = 0; index < reportSpecifications_.size(); ++index) {
    const auto& specification = reportSpecifications_[index];
    const auto* fileSpec =
        dynamic_cast<const FileSpecificationFilterContract*>(specification.get());
    if (fileSpec ? fileSpec->filterApplies(file, isDirectory) : specification->filterApplies(file))
      matching.push_back(index);
  }
  return matching;
}

void FileScanInventoryCommand::flush() {
  auto& database = *services_.database;
  // The digests are copied, not moved, because the entries still need them if the joint
  // transaction fails.
  std::vector<FileHashDatabase::FileDigests> digests;
  for (const auto& entry : pending_)
    if (entry.digests) digests.push_back(*entry.digests);
  auto recorded = digests.empty()
                      ? FileHashDatabaseResult<std::vector<FileHashDatabase::RecordedFile>>()
                      : database.recordHashes(digests);
  // Pairs results with entries by position, advancing only for entries that had digests. With new
  // A, current B and new C, the batch holds A and C: A takes result 0, B is reported from its
  // stored item, and C takes result 1.
  std::size_t next = 0;
  for (auto& entry : pending_) {
    if (entry.current) {
      report(entry, *entry.current);
      continue;
    }
    // A failed transaction leaves each file to a transaction of its own, which says which
    // one the database refused.
    auto one = recorded && next < recorded->size()
                   ? FileHashDatabaseResult<std::vector<FileHashDatabase::RecordedFile>>(
                         std::vector{std::move((*recorded)[next++])})
                   : database.recordHashes({*entry.digests});
    // A file that could not be stored is not reported either, and the rest of the batch goes on.
    if (!one || one->empty()) {
      if (!one)
        logger_.error("An error occurred while scanning file '{}': {}", entry.file.string(),
                      one.error().description());
      continue;
    }
    auto& file = one->front();
    // Freshly hashed files are reported without rights; only current files carry stored ones.
    report(entry, FileScanItem{std::move(file.item), std::move(file.hashes), std::nullopt});
  }
  pending_.clear();
  // Lets the shared read go together with the batch, and the lookup count starts again from zero
  // with it.
  database.releaseReads();
  heldLookups_ = 0;
}

void FileScanInventoryCommand::report(const PendingFile& entry, const FileScanItem& item) {
  const auto& type =
      entry.isAppBundle ? FileInventoryResourceType::applicationBundle() : ResourceType::file();
  for (const auto index : entry.reports) {
    const auto specId = reportSpecifications_[index]->itemId();
    auto* report = reportFor(specId);
    if (!report) continue;
    if (auto added = report->addReport(entry.file, item, type, services_.hashAlgorithmProvider);
        !added) {
      // Erasing the report discards the rows already written, so a partial report cannot be sent.
      // The pointer from reportFor is invalid from here on.
      reports_.erase(specId);
      reportFailed(specId, added.error().message());
    }
  }
}

StreamedFileReport* FileScanInventoryCommand::reportFor(const Uuid& specId) {
  // The returned pointer stays valid while other reports are added, because std::map does not move
  // its elements.
  if (auto found = reports_.find(specId); found != reports_.end()) return &found->second;
  // Without this check, a failed report would be started again at its next file and sent with its
  // earlier rows missing.
  if (failedReports_.contains(specId)) return nullptr;
  const auto folder = EventUploader(services_.configuration).scratchFolder();
  // The empty error code only marks the failure when there is no scratch folder; the message
  // logged below then comes from folder.error().
  auto made = folder ? StreamedFileReport::make(services_.configuration.agentId(), specId, *folder)
                     : std::unexpected(std::error_code());
  if (!made) {
    reportFailed(specId, folder ? made.error().message() : folder.error());
    return nullptr;
  }
  return &reports_.emplace(specId, std::move(*made)).first->second;
}

void FileScanInventoryCommand::reportFailed(const Uuid& specId, const std::string& why) {
  logger_.error("The report of specification {} could not be written: {}; it is not sent.",
                specId.uuidString(), why);
  failedReports_.insert(specId);
}

void FileScanInventoryCommand::sendReportEvents() {
  const auto platformId = services_.configuration.platformId();
  const auto agentId = services_.configuration.agentId();
  if (!platformId) {
    // The missing platform id is worth an error only if there was something to send.
    if (!reports_.empty())
      logger_.error("Cannot report the file scan: no platform id in the agent configuration.");
    return;
  }
  for (auto& [specId, report] : reports_) {
    // A report can exist without rows, since it is created before its first row is added.
    if (report.rows() == 0) continue;
    eventTransport_->send(report.event(Uuid::random(), agentId.uuidValue(), *platformId,
                                       DataLoadingType::defaultType(), policyId_),
                          report.parts());
  }
}

}  // namespace zv::fileinventory
