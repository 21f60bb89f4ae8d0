#pragma once

#include "fileinventory/inventors/Inventor.h"

namespace zv::fileinventory {

// One Mach-O header row per slice of an executable (x86_64, then arm64).
class ExecutableFileInventor final : public Inventor {
 public:
  std::string_view name() const override { return "ExecutableFileInventor"; }
  bool inventoryFile(const std::filesystem::path& file, ResourceInventory& resource) const override;
};

}  // namespace zv::fileinventory
