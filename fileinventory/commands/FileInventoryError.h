#pragma once

#include <string>

namespace zv::fileinventory {

// Why a file inventory command could not start.
enum class FileInventoryError {
  noValidFilters,
  noFileHashDatabase,
};

std::string description(FileInventoryError error);

}  // namespace zv::fileinventory
