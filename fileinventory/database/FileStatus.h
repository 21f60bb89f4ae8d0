#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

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
};

FileStatus fileStatus(const std::filesystem::path& path);
// The same from a look already taken (stat(2) or lstat(2) of a file that is no link).
FileStatus fileStatus(const std::filesystem::path& path, const struct stat& info);

}  // namespace zv::fileinventory
