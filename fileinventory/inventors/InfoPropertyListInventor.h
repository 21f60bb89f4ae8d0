#pragma once

#include <optional>

#include "fileinventory/inventors/Inventor.h"
#include "platform/plist/PropertyList.h"

namespace zv::fileinventory {

// The information property list that describes a file: the one embedded in each slice of an
// executable that has one, else that of the nearest enclosing application (".app") or XPC
// service (".xpc") bundle that has one, the file itself included (".appex" is passed over).
// Bundles lie in folders users control, so their Info.plist is read as a user's file: no link
// on the way, a regular file only, within a size cap.
class InfoPropertyListInventor final : public Inventor {
 public:
  std::string_view name() const override { return "InfoPropertyListInventor"; }
  bool inventoryFile(const std::filesystem::path& file, ResourceInventory& resource) const override;

  static std::optional<platform::PlistValue::Dictionary> infoPropertyListForBundle(
      const std::filesystem::path& file);
};

}  // namespace zv::fileinventory
