#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "base/config/archive/ArchiveError.h"

namespace zv {

// Packs a folder into one file for the log export: a tar stream of the folder's contents,
// xz-compressed, written next to the folder under the folder's name with ".tar.xz" appended.
// Links inside are stored as links, never followed.
class AppleArchiver {
 public:
  static constexpr std::string_view kArchiveExtension = "tar.xz";

  // "/tmp/x/" and "/tmp/x" both give "/tmp/x.tar.xz".
  static std::filesystem::path archivePath(const std::string& directoryPath);

  // Creates (or truncates) the archive with mode 0644. When writing the contents fails, the
  // half-written file stays for the caller to remove.
  static std::expected<void, ArchiveError> archiveDirectory(const std::string& directoryPath);
};

}  // namespace zv
