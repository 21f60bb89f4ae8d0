#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

#include "platform/io/UniqueFd.h"

namespace platform {

struct RegularFileOptions {
  // Refuse a link at the file's own name (for files in folders other users control).
  bool followLinks = true;
  // Refuse a link at any component of the path, not only at its name: for paths kept in
  // canonical form (a stored folder, a resolved name), which then reach the file they named or
  // nothing, never a file a link put in their place.
  bool noLinkOnPath = false;
};

// The error of a name that exists but is no regular file (a FIFO, a device, a folder, a socket).
std::error_code notRegularFileError();

// Opens a file read-only (close-on-exec) only when it is a regular file. The open itself never
// blocks: a FIFO or a device placed where a file is expected is refused at once instead of
// stalling the reader, and a terminal never becomes the controlling one.
std::expected<UniqueFd, std::error_code> openRegularFile(const std::filesystem::path& file,
                                                         const RegularFileOptions& options = {});

// Opens a path (with open(2)'s `flags`) when none of its components is a link: a link anywhere
// on it fails with ELOOP. Relative paths start at the working folder.
std::expected<UniqueFd, std::error_code> openWithoutLinks(const std::filesystem::path& path,
                                                          int flags);

// Opens a regular file below a folder that a user controls (a home folder): no component of
// `relative` may be a link, the folders must be folders and the file a regular file, and
// nothing blocks. The folder itself is taken as given.
std::expected<UniqueFd, std::error_code> openRegularFileBelow(
    const std::filesystem::path& folder, const std::filesystem::path& relative);

}  // namespace platform
