/*
 * Opens a recorded file under the no-links rule and splits it into Mach-O slices. The slices are
 * built from the descriptor opened here, not by opening the path again.
 */
#include "fileinventory/inventors/StoredFile.h"

#include "fileinventory/FileInventoryLog.h"
#include "platform/files/RegularFile.h"

namespace zv::fileinventory::StoredFile {

std::expected<platform::UniqueFd, std::error_code> open(const std::filesystem::path& file) {
  return platform::openRegularFile(file, {.followLinks = false, .noLinkOnPath = true});
}

std::vector<MachOExecutable> slices(const std::filesystem::path& file) {
  auto fd = open(file);
  if (!fd) {
    fileInventoryLogger(LogCategory::resourceDiscovery)
        .debug("Could not open {} for its Mach-O slices: {}", file.string(), fd.error().message());
    // Callers cannot tell this from a file without slices; only the log line does.
    return {};
  }
  return MachOExecutable::allSlices(std::make_shared<FileReader>(std::move(*fd)), file);
}

}  // namespace zv::fileinventory::StoredFile
