#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/config/util/Uuid.h"
#include "base/server/events/InventoryEvent.h"
#include "fileinventory/commands/FileInventoryCommand.h"
#include "fileinventory/daemon/FileInventoryServices.h"
#include "fileinventory/events/FileScanItem.h"

namespace zv::fileinventory {

// The file location inventory of one request: re-examines every file the file hash database
// holds against the request's file specifications, in three passes. First each file whose
// folder and name still match is reported, when its hashes are current, with its stored hashes
// and rights; a file gone from a matching folder is noted for removal and a changed one for
// re-hashing. Then the gone files are removed, and the changed ones hashed again (their rights
// dropped) and reported with their new hashes. One signed event carries the run, even an empty
// one. It discovers no new files.
class FileLocationInventoryCommand final : public FileInventoryCommand {
 public:
  // Builds the event transport when it is the process's first use (see FileInventoryServices).
  FileLocationInventoryCommand(const FileInventoryServices& services, Uuid policyId);

  const platform::Logger& logger() const override { return logger_; }

  void run(const std::vector<std::string>& fileSpecificationXml);

 private:
  // The event, or the description of what ended the scan.
  std::expected<InventoryEvent, std::string> scan(
      const std::vector<FileFilter>& fileSpecifications);
  // The file to report with its stored hashes, or nothing.
  std::optional<std::filesystem::path> scanOneFile(const FileItem& item,
                                                   const std::vector<FileFilter>& filters);
  void addFile(InventoryEvent& event, const std::filesystem::path& file, FileScanItem item);
  std::string displayPath(const FileItem& item);

  platform::Logger logger_;
  const FileInventoryServices& services_;
  std::shared_ptr<const EventTransporter> eventTransport_;
  Uuid policyId_;
  std::set<std::string> directoriesToSkip_;
  std::vector<FileItem> deletedFiles_;
  std::vector<FileItem> updatedFiles_;
};

}  // namespace zv::fileinventory
