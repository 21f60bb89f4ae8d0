#pragma once

#include <filesystem>
#include <memory>

#include "fileinventory/daemon/FileInventoryServices.h"
#include "fileinventory/database/FileHashRecords.h"
#include "platform/log/Logger.h"

namespace zv::fileinventory {

// Reports the rights recorded for one file in a signed event of its own: the file, with its
// stored hashes and its rights, and its folder, as a discovered file.
class FileRightsReporter {
 public:
  // Builds the event transport when it is the process's first use (see FileInventoryServices).
  explicit FileRightsReporter(const FileInventoryServices& services);

  void report(const FileItem& item, const std::filesystem::path& file) const;

 private:
  const FileInventoryServices& services_;
  std::shared_ptr<const EventTransporter> eventTransport_;
  platform::Logger logger_;
};

}  // namespace zv::fileinventory
