/*
 * Turns the signatures held in one file into digital signature rows. A file whose extension is
 * exactly ".pkg" takes the package path, which adds at most one row; another file is tried as a
 * Mach-O executable and adds a row for each slice that yields a signature. Both paths open the
 * file through StoredFile, then pass the signature bytes and the verdict of a separate validity
 * check to InventorRows. A file that cannot be opened or parsed is logged and gives no row.
 */
#include "fileinventory/inventors/DigitalSignatureInventor.h"

#include "base/config/util/FileQueries.h"
#include "fileinventory/FileInventoryLog.h"
#include "fileinventory/inventors/InventorRows.h"
#include "fileinventory/inventors/StoredFile.h"
#include "pkgcheck/package/InstallerPackage.h"

namespace zv::fileinventory {
namespace {

const platform::Logger& logger() {
  static const platform::Logger instance = fileInventoryLogger(LogCategory::resourceDiscovery);
  return instance;
}

}  // namespace

bool DigitalSignatureInventor::inventoryFile(const std::filesystem::path& file,
                                             ResourceInventory& resource) const {
  if (!FileQueries::checkFileExists(file)) return false;
  // Compared as it is: "X.PKG" is no package here.
  if (file.extension() == ".pkg") return inventoryInstallerPackage(file, resource);
  return inventoryExecutableFile(file, resource);
}

bool DigitalSignatureInventor::inventoryInstallerPackage(const std::filesystem::path& file,
                                                         ResourceInventory& resource) const {
  logger().debug("Inventorying installer package at {}", file.string());
  auto fd = StoredFile::open(file);
  if (!fd) {
    logger().info("Unable to get digital signature for installer package {}: {}", file.string(),
                  fd.error().message());
    return false;
  }
  // Ownership of the descriptor moves to the package here, so fd must not be used after this line.
  auto package = dravik::InstallerPackage::create(std::move(*fd), file);
  if (!package) {
    logger().info("Unable to get digital signature for installer package {}: {}", file.string(),
                  package.error().description());
    return false;
  }
  const auto signature = (*package)->pkcs7Signature();
  if (!signature) {
    logger().info("Failed to get signature for package file {}", file.string());
    return false;
  }
  logger().debug("Found signature in package file {}", file.filename().string());
  // A signature that fails the check still gets its row, with "0" in c2; only a missing signature
  // leaves the row out.
  InventorRows::addDigitalSignature(resource, *signature, (*package)->verifySignature());
  return true;
}

bool DigitalSignatureInventor::inventoryExecutableFile(const std::filesystem::path& file,
                                                       ResourceInventory& resource) const {
  logger().debug("Inventorying executable file at {}", file.string());
  bool added = false;
  for (auto& slice : StoredFile::slices(file)) {
    const auto signature = slice.embeddedSignature();
    // An unsigned slice does not end the loop: a universal file signed only in its arm64 slice
    // still gives one row and a true result.
    if (!signature) continue;
    logger().debug("Found signature in {} slice of {}",
                   slice.image().header().cpuType().description(), file.filename().string());
    InventorRows::addDigitalSignature(resource, *signature, slice.verifySignature());
    added = true;
  }
  return added;
}

}  // namespace zv::fileinventory
