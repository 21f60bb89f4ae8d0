#pragma once

#include <filesystem>
#include <string_view>

#include "base/server/events/ResourceInventory.h"

namespace zv::fileinventory {

// Looks into one file that resource discovery reports and adds what it finds to the file's
// resource as data-class rows. Stateless; shared by every discovery.
class Inventor {
 public:
  virtual ~Inventor() = default;
  // The type's name, as log lines show it.
  virtual std::string_view name() const = 0;
  // True when it added anything to the resource. Never fails: what it cannot read it skips.
  virtual bool inventoryFile(const std::filesystem::path& file,
                             ResourceInventory& resource) const = 0;
};

}  // namespace zv::fileinventory
