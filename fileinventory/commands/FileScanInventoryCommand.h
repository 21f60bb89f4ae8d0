#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/config/util/Uuid.h"
#include "base/contracts/filters/FileSpecificationFilterContract.h"
#include "base/server/events/InventoryEvent.h"
#include "fileinventory/commands/FileInventoryCommand.h"
#include "fileinventory/commands/SeenFiles.h"
#include "fileinventory/daemon/FileInventoryServices.h"
#include "fileinventory/events/FileScanItem.h"
#include "fileinventory/walk/FileSystemWalk.h"

namespace zv::fileinventory {

// The file scan inventory of one request: walks, for each file specification, the folder it
// names (or, when it names none, every fixed volume), pruned by that item's folder
// rule; keeps the hashes of every matching file current in the file hash database (hashing only
// files that are new, have no hash or changed since); and reports each matching file to every
// reporting specification that matches it too, one signed event per reporting specification
// that received a file, after the whole walk. A file met once in a run, by any path, volume or
// specification, is not considered again in that run. An application bundle that passes a
// folder rule is recorded and reported as one file (its directory hash), and the walk goes on
// into it. Only regular files are hashed: FIFOs, sockets and devices are passed over.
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
  // `canonical`: the walk reached the file by its canonical path already.
  // `walked`: the walk's look at a regular file, which then is not looked at again.
  void scanFile(const std::filesystem::path& file, const FileSpecificationFilterContract& fileSpec,
                bool isAppBundle, bool canonical, const struct stat* walked = nullptr);
  std::vector<std::size_t> reportingSpecificationsFor(const std::filesystem::path& file,
                                                      bool isDirectory) const;
  // Stores what the files met since the last time brought, then reports them in the order met;
  // runs every kFilesPerTransaction files and at the end of the walk.
  void flush();
  void report(const PendingFile& entry, const FileScanItem& item);
  InventoryEvent& inventoryEvent(const Uuid& specId);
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
  std::map<Uuid, InventoryEvent> reportEvents_;
};

}  // namespace zv::fileinventory
