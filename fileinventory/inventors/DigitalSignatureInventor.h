#pragma once

#include "fileinventory/inventors/Inventor.h"

namespace zv::fileinventory {

// The signatures of a file: of an installer package (a name ending exactly in ".pkg") its CMS
// signature, judged over the package's table of contents; of an executable one row per signed
// slice, its CMS signature (empty for an ad-hoc one), judged for the whole file.
class DigitalSignatureInventor final : public Inventor {
 public:
  std::string_view name() const override { return "DigitalSignatureInventor"; }
  bool inventoryFile(const std::filesystem::path& file, ResourceInventory& resource) const override;

 private:
  bool inventoryInstallerPackage(const std::filesystem::path& file,
                                 ResourceInventory& resource) const;
  bool inventoryExecutableFile(const std::filesystem::path& file,
                               ResourceInventory& resource) const;
};

}  // namespace zv::fileinventory
