#pragma once

#include <sys/stat.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <system_error>

#include "base/security/FileInputStream.h"

namespace zv::fileinventory {

// What the inventories ask of a file, from one look at it: a scan asks for every file it meets,
// and each look is a system call.
struct FileStatus {
  bool exists = false;
  bool directory = false;
  bool regularFile = false;  // through a link
  bool applicationBundle = false;
  // The content's last write time; for an application bundle the latest of anything inside it;
  // the epoch when it cannot be read.
  std::chrono::system_clock::time_point lastWrite;
  // Which file the look saw.
  dev_t device = 0;
  ino_t inode = 0;
};

FileStatus fileStatus(const std::filesystem::path& path);
// The same from a look already taken (stat(2) or lstat(2) of a file that is no link).
FileStatus fileStatus(const std::filesystem::path& path, const struct stat& info);

// Opens the regular file that a look saw at a canonical path, to read it: no link anywhere on the
// path, nothing that blocks (a FIFO or device put in its place is refused at once), and only
// while it is the same file (device and inode). A file swapped for a link, or for another file,
// after the look is never read in its place; that fails with ENOENT.
std::expected<std::unique_ptr<FileInputStream>, std::error_code> openAsSeen(
    const std::filesystem::path& file, const FileStatus& status);

}  // namespace zv::fileinventory
