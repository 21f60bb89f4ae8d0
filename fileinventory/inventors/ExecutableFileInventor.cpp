/*
 * Adds one Mach-O header row for each slice that StoredFile can read from an existing file. A file
 * with no readable slice adds nothing and returns false, which lets a caller fall back to
 * something else.
 */
#include "fileinventory/inventors/ExecutableFileInventor.h"

#include "base/config/util/FileQueries.h"
#include "fileinventory/inventors/InventorRows.h"
#include "fileinventory/inventors/StoredFile.h"

namespace zv::fileinventory {

bool ExecutableFileInventor::inventoryFile(const std::filesystem::path& file,
                                           ResourceInventory& resource) const {
  if (!FileQueries::checkFileExists(file)) return false;
  const auto slices = StoredFile::slices(file);
  for (const auto& slice : slices) InventorRows::addMachOHeader(resource, slice.image().header());
  return !slices.empty();
}

}  // namespace zv::fileinventory
