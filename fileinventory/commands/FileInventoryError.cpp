/*
 * Gives each file inventory error a fixed English sentence.
 */
#include "fileinventory/commands/FileInventoryError.h"

namespace zv::fileinventory {

std::string description(FileInventoryError error) {
  switch (error) {
    case FileInventoryError::noValidFilters:
      return "No valid filters received; cannot start inventory.";
    case FileInventoryError::noFileHashDatabase:
      return "No file hash database is available.";
  }
  // Reached only by a value that has no case above.
  return "File inventory error";
}

}  // namespace zv::fileinventory
