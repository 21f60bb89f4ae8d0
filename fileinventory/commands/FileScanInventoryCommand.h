#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/config/util/Uuid.h"
#include "base/server/events/InventoryEvent.h"
#include "fileinventory/commands/FileInventoryCommand.h"
#include "fileinventory/daemon/FileInventoryServices.h"
#include "fileinventory/events/FileScanItem.h"
#include "fileinventory/walk/FileSystemWalk.h"

namespace zv::fileinventory {

// The file scan inventory of one request: walks, for each file specification, the folder it
// names (or, when it names none, every fixed volume), pruned by the specification's folder
// rule; keeps the hashes of every matching file current in the file hash database (hashing only
// files that are new, have no hash or changed since); and reports each matching file to every
// reporting specification that matches it too, one signed event per reporting specification
// that received a file, after the whole walk. A file met once in a run, by any path, volume or
// specification, is not considered again in that run. An application bundle that passes a
// folder rule is recorded and reported as one file (its directory hash), and the walk goes on
// into it. Only regular files are hashed: FIFOs, sockets and devices are passed over.
class FileScanInventoryCommand final : public FileInventoryCommand {
 public:
  // Builds the event transport when it is the process's first use (see FileInventoryServices).
  FileScanInventoryCommand(const FileInventoryServices& services, Uuid policyId);

  const platform::Logger& logger() const override { return logger_; }

  void run(const std::vector<std::string>& fileSpecificationXml,
           const std::vector<std::string>& reportSpecificationXml);

 private:
  void scan(const std::vector<FileFilter>& fileSpecifications);
  void scanDirectory(const std::filesystem::path& directory, const FilterContract& fileSpec,
                     const FileSystemWalk& walk);
  // `canonical`: the walk reached the file by its canonical path already.
  void scanFile(const std::filesystem::path& file, const FilterContract& fileSpec, bool isAppBundle,
                bool canonical);
  void report(const std::filesystem::path& file, FileScanItem item, bool isAppBundle);
  InventoryEvent& inventoryEvent(const Uuid& specId);
  void sendReportEvents();

  platform::Logger logger_;
  const FileInventoryServices& services_;
  std::shared_ptr<const EventTransporter> eventTransport_;
  Uuid policyId_;
  std::vector<FileFilter> reportSpecifications_;
  std::unordered_set<std::string> filesProcessed_;
  std::map<Uuid, InventoryEvent> reportEvents_;
};

}  // namespace zv::fileinventory
