#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/config/util/Uuid.h"
#include "base/contracts/filters/FileSpecificationFilterContract.h"
#include "base/server/events/InventoryEvent.h"
#include "fileinventory/commands/FileInventoryCommand.h"
#include "fileinventory/commands/SeenFiles.h"
#include "fileinventory/daemon/FileInventoryServices.h"
#include "fileinventory/events/FileScanItem.h"
#include "fileinventory/events/StreamedFileReport.h"
#include "fileinventory/walk/FileSystemWalk.h"
#include "fileinventory/walk/WalkReach.h"

namespace zv::fileinventory {

// The file scan inventory of one request: walks, for each file specification, the folder it
// names (or, when it names none, every fixed volume), pruned by that item's folder
// rule; keeps the hashes of every matching file current in the file hash database (hashing only
// files that are new, have no hash or changed since); and reports each matching file to every
// reporting specification that matches it too, one signed event per reporting specification
// that received a file, after the whole walk. Each report is written out as it is built
// (StreamedFileReport), so a scan holds next to nothing per file reported; a report whose
// scratch file cannot be written (a full disk) is not sent, with one line. A file met once in a
// run, by any path, volume or
// specification, is not considered again in that run. An application bundle that passes a
// folder rule is recorded and reported as one file (its directory hash), and the walk goes on
// into it. Only regular files are hashed: FIFOs, sockets and devices are passed over. A link is
// followed to what it points at only within the walk's reach (WalkReach): a file elsewhere, or on
// a file system the walk does not enter, is neither read nor recorded. A file is read only while
// it is the one the walk saw, opened without blocking.
//
// Files are hashed as they are met, outside any transaction; what a few hundred of them brought
// is stored in one transaction, since one per file would cost more than the hashing (each commit
// writes every page it touched again). A stopped daemon thus loses at most that many files'
// records, which the next run hashes again.
class FileScanInventoryCommand final : public FileInventoryCommand {
 public:
  // Builds the event transport when it is the process's first use (see FileInventoryServices).
  FileScanInventoryCommand(const FileInventoryServices& services, Uuid policyId);

  const platform::Logger& logger() const override { return logger_; }

  void run(const std::vector<std::string>& fileSpecificationXml,
           const std::vector<std::string>& reportSpecificationXml);

 private:
  // A file met and not yet reported: current (its stored item), or new or changed (its digests),
  // with the reporting specifications that want it (their indexes).
  struct PendingFile {
    std::filesystem::path file;
    bool isAppBundle = false;
    std::vector<std::size_t> reports;
    std::optional<FileScanItem> current;
    std::optional<FileHashDatabase::FileDigests> digests;
  };
  static constexpr std::size_t kFilesPerTransaction = 256;

  void scan(const std::vector<FileFilter>& fileSpecifications);
  void scanDirectory(const std::filesystem::path& directory,
                     const FileSpecificationFilterContract& fileSpec, const FileSystemWalk& walk);
  // A folder that is an application bundle, as one file.
  void scanBundle(const std::filesystem::path& folder,
                  const FileSpecificationFilterContract& fileSpec, const struct stat* status);
  // What a link leads to, when it lies within the walk's reach.
  void scanLink(const std::filesystem::path& link, const FileSpecificationFilterContract& fileSpec,
                const WalkReach& reach);
  // `file`: a canonical path. `seen`: the walk's look at it, which then is not looked at again
  // and is the only file read for its digests.
  void scanFile(const std::filesystem::path& file, const FileSpecificationFilterContract& fileSpec,
                bool isAppBundle, const struct stat* seen);
  std::vector<std::size_t> reportingSpecificationsFor(const std::filesystem::path& file,
                                                      bool isDirectory) const;
  // Stores what the files met since the last time brought, then reports them in the order met;
  // runs every kFilesPerTransaction files and at the end of the walk.
  void flush();
  void report(const PendingFile& entry, const FileScanItem& item);
  // The report of one reporting rule of the scan, made at its first file; nothing (logged once)
  // when it cannot be written.
  StreamedFileReport* reportFor(const Uuid& specId);
  void reportFailed(const Uuid& specId, const std::string& why);
  void sendReportEvents();

  platform::Logger logger_;
  const FileInventoryServices& services_;
  std::shared_ptr<const EventTransporter> eventTransport_;
  Uuid policyId_;
  std::vector<FileFilter> reportSpecifications_;
  SeenFiles filesProcessed_;
  std::vector<PendingFile> pending_;
  // Files looked up in the database since its read was last let go.
  std::size_t heldLookups_ = 0;
  std::map<Uuid, StreamedFileReport> reports_;
  // Reports that failed, by specification: nothing more is written for them, and they are not
  // sent.
  std::set<Uuid> failedReports_;
};

}  // namespace zv::fileinventory
