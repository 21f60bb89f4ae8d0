/*
 * The database calls that resource discovery depends on, as an abstract class. They chain: hash
 * texts lead to items, an item's fileDirectoryId to its folder, and the item itself to its hashes
 * and rights. Failures come back as values in std::expected.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/security/FileHash.h"
#include "base/security/HashAlgorithmProvider.h"
#include "fileinventory/database/FileHashDatabaseError.h"
#include "fileinventory/database/FileHashRecords.h"

namespace zv::fileinventory {

template <typename T>
using FileHashDatabaseResult = std::expected<T, FileHashDatabaseError>;

// What resource discovery may do with the file hash database; FileHashDatabase says how.
class ResourceDiscoveryDatabase {
 public:
  virtual ~ResourceDiscoveryDatabase() = default;

  virtual FileHashDatabaseResult<std::vector<FileItem>> fileItems(
      const std::vector<std::string>& hashes) = 0;
  // An empty optional is a success without a folder row; the discoverer skips that item, whereas
  // an error ends its work on the resource.
  virtual FileHashDatabaseResult<std::optional<FileDirectory>> fileDirectory(std::int64_t id) = 0;
  virtual FileHashDatabaseResult<void> remove(const FileItem& item) = 0;
  virtual FileHashDatabaseResult<std::vector<FileHash>> updateHashes(
      const std::filesystem::path& file, std::optional<bool> isAppBundle,
      std::optional<FileItem> item, const HashAlgorithmProvider& hashAlgorithmProvider) = 0;
  virtual FileHashDatabaseResult<std::vector<FileHash>> hashes(const FileItem& item) = 0;
  virtual FileHashDatabaseResult<std::vector<FileRight>> rights(const FileItem& item) = 0;
};

}  // namespace zv::fileinventory
