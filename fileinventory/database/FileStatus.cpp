#include "fileinventory/database/FileStatus.h"

#include <sys/stat.h>

#include "base/config/util/FileQueries.h"

namespace zv::fileinventory {

FileStatus fileStatus(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return fileStatus(path, info);
}

FileStatus fileStatus(const std::filesystem::path& path, const struct stat& info) {
  FileStatus status;
  status.exists = true;
  status.directory = S_ISDIR(info.st_mode);
  status.regularFile = S_ISREG(info.st_mode);
  status.applicationBundle = status.directory && FileQueries::isApplicationBundle(path);
  if (status.applicationBundle) {
    status.lastWrite = FileQueries::lastWriteTime(path);
  } else {
    status.lastWrite = std::chrono::system_clock::time_point(
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec));
  }
  return status;
}

}  // namespace zv::fileinventory
