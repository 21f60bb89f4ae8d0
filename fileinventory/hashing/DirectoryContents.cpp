/*
 * Walks a folder tree with two queues: next() hands out waiting files first and lists one more
 * folder only when none is left, so the queued files come from a single folder. Listing a folder
 * fills the file queue and puts its subfolders at the end of the other one, each with the chain of
 * folders above it. The path line is written before the listing is tried, which is why a folder
 * that cannot be listed still has one.
 */
#include "fileinventory/hashing/DirectoryContents.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/config/util/FileQueries.h"
#include "fileinventory/FileInventoryLog.h"
#include "fileinventory/hashing/DirectoryEntryOrder.h"
#include "platform/io/UniqueFd.h"

namespace zv::fileinventory {
namespace {

namespace fs = std::filesystem;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Some file systems leave the type unknown, and then the entry itself is asked. A link to a folder
// is a file either way, and so is an entry whose status cannot be read.
bool isFolderEntry(int folder, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat status {};
  return ::fstatat(folder, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(status.st_mode);
}

}  // namespace

DirectoryContents::DirectoryContents(fs::path rootDirectory,
                                     const std::vector<std::string>& excluding)
    : logger_(fileInventoryLogger(LogCategory::resourceDiscovery)) {
  for (const auto& relative : excluding) excludedDirectories_.insert(rootDirectory / relative);
  queuedDirs_.push_back({fs::path(FileQueries::canonicalPath(rootDirectory.string())), nullptr});
}

std::optional<fs::path> DirectoryContents::next() {
  while (!isDone_) {
    if (!queuedFiles_.empty()) {
      auto file = std::move(queuedFiles_.front());
      queuedFiles_.pop_front();
      return file;
    }
    if (queuedDirs_.empty()) {
      isDone_ = true;
      break;
    }
    const auto directory = std::move(queuedDirs_.front());
    queuedDirs_.pop_front();
    // Skipped before its line is written; as it is never listed, nothing below it is queued
    // either.
    if (excludedDirectories_.contains(directory.path)) continue;
    includedDirectoryPaths_ += directory.path.string() + "\n";
    updateQueues(directory);
  }
  return std::nullopt;
}

void DirectoryContents::updateQueues(const QueuedDirectory& directory) {
  const auto cannotList = [&] {
    logger_.error("Skipping directory {}: couldn't obtain contents", directory.path.string());
  };
  // Opened without following a link and without waiting: a folder swapped for a link or a FIFO
  // after it was queued is not listed.
  platform::UniqueFd fd(
      ::open(directory.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  // The checks use the open descriptor, not the path, so the folder checked is the one listed.
  if (!fd || ::fstat(fd.get(), &status) != 0) return cannotList();
  // The root is the only folder queued at the start, so the first one opened sets the device for
  // the whole walk.
  if (!rootDevice_) rootDevice_ = status.st_dev;
  if (status.st_dev != *rootDevice_) {
    logger_.debug("Not entering {}: it lies on another file system", directory.path.string());
    return cannotList();
  }
  // Compared by device and inode, because a bind mount shows the same folder under another path.
  // If /a is mounted again on /a/b, the chain of b holds /a with the same pair, and the walk stops
  // there.
  for (auto above = directory.ancestry; above; above = above->parent) {
    if (above->device == status.st_dev && above->inode == status.st_ino) {
      logger_.debug("Not entering {}: it is a folder above it again", directory.path.string());
      return cannotList();
    }
  }
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.get()));
  if (!dir) return cannotList();
  // fdopendir takes over the descriptor only when it succeeds; from here closedir closes it, and
  // `fd` must not.
  fd.release();

  std::vector<std::string> folders;
  std::vector<std::string> files;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    (isFolderEntry(::dirfd(dir.get()), *entry) ? folders : files).emplace_back(name);
  }
  sortDirectoryEntryNames(folders);
  sortDirectoryEntryNames(files);
  // One node shared by all subfolders; it lives as long as a queued folder or a deeper node refers
  // to it.
  const auto ancestry =
      std::make_shared<const Ancestry>(Ancestry{status.st_dev, status.st_ino, directory.ancestry});
  for (const auto& name : folders) queuedDirs_.push_back({directory.path / name, ancestry});
  for (const auto& name : files) queuedFiles_.push_back(directory.path / name);
}

}  // namespace zv::fileinventory
