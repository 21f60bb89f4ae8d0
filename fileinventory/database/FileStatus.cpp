/*
 * Records a path's kind, last write time, device and inode, and later opens the file for reading
 * only if device and inode still match that record.
 */
#include "fileinventory/database/FileStatus.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/config/util/FileQueries.h"
#include "platform/files/RegularFile.h"

namespace zv::fileinventory {

FileStatus fileStatus(const std::filesystem::path& path) {
  struct stat info {};
  // Any failure of stat, not only a missing path, gives a default FileStatus; a link is described
  // by its target.
  if (::stat(path.c_str(), &info) != 0) return {};
  return fileStatus(path, info);
}

FileStatus fileStatus(const std::filesystem::path& path, const struct stat& info) {
  FileStatus status;
  status.exists = true;
  status.directory = S_ISDIR(info.st_mode);
  status.regularFile = S_ISREG(info.st_mode);
  // The directory test comes first, so a plain file never costs a bundle test.
  status.applicationBundle = status.directory && FileQueries::isApplicationBundle(path);
  if (status.applicationBundle) {
    status.lastWrite = FileQueries::lastWriteTime(path);
  } else {
    status.lastWrite = std::chrono::system_clock::time_point(
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec));
  }
  status.device = info.st_dev;
  status.inode = info.st_ino;
  return status;
}

std::expected<std::unique_ptr<FileInputStream>, std::error_code> openAsSeen(
    const std::filesystem::path& file, const FileStatus& status) {
  auto opened = platform::openRegularFile(file, {.followLinks = false, .noLinkOnPath = true});
  if (!opened) return std::unexpected(opened.error());
  struct stat info {};
  if (::fstat(opened->get(), &info) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  // The numbers come from the open descriptor, so replacing the path afterwards cannot change
  // which file is read; a mismatch is reported as a missing file.
  if (info.st_dev != status.device || info.st_ino != status.inode)
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  return FileInputStream::adopt(std::move(*opened));
}

}  // namespace zv::fileinventory
