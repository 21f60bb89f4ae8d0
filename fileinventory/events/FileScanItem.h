#pragma once

#include <optional>
#include <vector>

#include "base/security/FileHash.h"
#include "fileinventory/database/FileHashRecords.h"

namespace zv::fileinventory {

// One file as it goes into an inventory event: its item, its hashes and, when they were read
// from the database, its rights.
struct FileScanItem {
  FileItem file;
  std::vector<FileHash> hashes;
  std::optional<std::vector<FileRight>> rights;
};

}  // namespace zv::fileinventory
