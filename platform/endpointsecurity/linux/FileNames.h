#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/io/UniqueFd.h"

namespace platform::es {

// The path a descriptor shows (/proc/self/fd), and whether it was cut or could not be read.
struct DescriptorPath {
  std::string path;
  bool truncated = false;
};
DescriptorPath pathOfDescriptor(int fd);

// Names files as this process's own mount namespace sees them. A process in a mount namespace
// of its own (open to every user through a user namespace) chooses where files appear to it, so
// the path its event's descriptor shows is a name it may have made up; what a path rule judges
// is the name the file has here.
//
// - A file opened through one of this namespace's mounts has the name its descriptor shows; one
//   deleted since keeps the name it had ("... (deleted)" is taken off, or judged both ways
//   while the file keeps another name).
// - Any other file is opened by its kernel handle through this namespace's own mount of its
//   file system, and the name found is kept only when it leads back to the same file here.
// - A name longer than the kernel can show is truncated; a file with no name here is unnamed.
// Safe from any thread.
class FileNames {
 public:
  struct Name {
    enum class Kind { Named, Truncated, Unnamed };
    Kind kind = Kind::Unnamed;
    std::string path;              // with Named; the descriptor's own path otherwise, for logs
    bool throughOwnMount = false;  // opened through a mount of this namespace
    // Another name to judge it by: a file that lost the name it was opened by but kept another
    // shows that name with the kernel's " (deleted)", which a real name may end with too.
    std::optional<std::string> alsoNamed;
  };

  FileNames();
  FileNames(const FileNames&) = delete;
  FileNames& operator=(const FileNames&) = delete;

  // pathOfDescriptor through this process's descriptor folder, held open: the link is one name
  // to look up instead of a path through /proc's mount (read at every launch).
  DescriptorPath pathOf(int fd) const;

  // The status of the open file `fd` as fstat gives it, with the id of the mount it was opened
  // through (nothing where the kernel does not tell it), in one question. False when the status
  // cannot be read.
  static bool statusOf(int fd, struct stat& status, std::optional<int>& mount);

  // The name of the open file `fd`, whose status (read after `seen`) is `status` and whose mount
  // is `mount` (statusOf); `seen` is the path its descriptor showed (pathOfDescriptor).
  Name nameOf(int fd, const struct stat& status, DescriptorPath seen,
              std::optional<int> mount) const;
  // The same, asking the mount's id itself.
  Name nameOf(int fd, const struct stat& status, DescriptorPath seen) const;

  // A file system's id, as fstatfs gives it.
  using FileSystemId = std::pair<int, int>;
  static std::optional<FileSystemId> fileSystemOf(int fd);

  // A folder of a watched file system, and the path it was found at (for log lines).
  struct Folder {
    std::shared_ptr<const UniqueFd> fd;
    std::string shown;
    dev_t device = 0;
    // Whether a move of a file there stamps its change time (see stampsMoves).
    bool stampsMoves = false;
  };
  // Takes a folder of a file system (the root of one of its mounts, best the whole file system)
  // to open its files' handles through; the first folder of each file system is kept. Whether
  // the file system is new here.
  bool addFileSystem(UniqueFd folder, std::string shown);
  std::vector<Folder> fileSystems() const;
  std::set<dev_t> devices() const;
  // Whether every move of a file on this watched file system stamps the file's change time, as
  // the file systems Linux keeps them on do (ext2/3/4, XFS, Btrfs, F2FS, tmpfs); false for the
  // others and for a device not watched.
  bool stampsMoves(dev_t device) const;
  // Lets go of the folders of every file system but those of these devices (an open folder
  // would keep an unmounted one alive).
  void retainOnly(const std::set<dev_t>& kept);
  // The path here of the folder a kernel file handle names on a file system added before;
  // empty when it cannot be opened.
  std::string pathOfHandle(const void* fsid, const void* handle, std::size_t length) const;
  // Reads again which mounts are this namespace's own.
  void refreshOwnMounts();

 private:
  Name nameByHandle(int fd, const struct stat& status, std::string seen) const;

  // /proc/self/fd of the process that made this, which is the process that reads its events
  // (a forked child only ever runs another program).
  UniqueFd ownDescriptors_;
  mutable std::mutex mutex_;
  std::map<FileSystemId, Folder> fileSystems_;
  std::set<dev_t> stampingMoves_;
  std::set<int> ownMounts_;  // mount ids
};

}  // namespace platform::es
