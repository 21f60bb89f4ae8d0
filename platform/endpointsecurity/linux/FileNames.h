#pragma once

#include <sys/stat.h>

#include <cstdint>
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
//   while the file keeps another name). Whether its mount is this namespace's is asked of the
//   kernel as the file is named, by the mount's id that is never given again (Linux 6.8 on).
//   Where it cannot be asked, this namespace's mount table tells, read again first if anything
//   was mounted or unmounted here since its last read: the ids it shows are given again, to a
//   mount of any namespace, once their mounts are gone.
// - Any other file is opened by its kernel handle through this namespace's own mount of its
//   file system, and the name found is kept only when it leads back to the same file here. One
//   whose name could not be looked for (no descriptor or memory left) is as truncated.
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

  // The mount a file was opened through, as statx tells it: by the id the kernel never gives
  // again where it can, else by the one mount tables show.
  struct Mount {
    std::uint64_t id = 0;
    bool unique = false;
  };
  // The status of the open file `fd` as fstat gives it, with the mount it was opened through
  // (nothing where the kernel does not tell it), in one question. False when the status cannot
  // be read.
  static bool statusOf(int fd, struct stat& status, std::optional<Mount>& mount);

  // The name of the open file `fd`, whose status (read after `seen`) is `status` and whose mount
  // is `mount` (statusOf); `seen` is the path its descriptor showed (pathOfDescriptor).
  Name nameOf(int fd, const struct stat& status, DescriptorPath seen,
              std::optional<Mount> mount) const;
  // The same, asking the mount's id itself.
  Name nameOf(int fd, const struct stat& status, DescriptorPath seen) const;

  // A file system's id, as fstatfs gives it.
  using FileSystemId = std::pair<int, int>;
  static std::optional<FileSystemId> fileSystemOf(int fd);

  // A watched file system: where it was found mounted (for log lines), its device, and whether
  // a move of a file there stamps its change time (see stampsMoves). Nothing of it is held
  // open: a file system watched must stay free to be unmounted.
  struct Folder {
    std::string shown;
    dev_t device = 0;
    FileSystemId id;
    bool stampsMoves = false;
    // Found in another mount namespace, not this one.
    bool elsewhere = false;
  };
  // Where a file system was found when it lies in another mount namespace: mounted at `point`
  // as the root of `process` shows it, or any other process of that namespace (the key and inode
  // of mountNamespaceKey) once that one has left.
  struct Elsewhere {
    pid_t process = 0;
    std::string point;
    std::uint64_t space = 0;
    ino_t inode = 0;
  };
  // Takes note of the file system of the folder open at `folder` (the root of one of its
  // mounts, best the whole file system), to open its files' handles through one of its mounts
  // later. Whether the file system is new here; one found on the device of an earlier one
  // (which has gone: a device is one file system's at a time) replaces it.
  bool addFileSystem(int folder, std::string shown, Elsewhere elsewhere);
  bool addFileSystem(int folder, std::string shown) {
    return addFileSystem(folder, std::move(shown), Elsewhere());
  }
  std::vector<Folder> fileSystems() const;
  bool watches(dev_t device) const;
  // Whether every move of a file on this watched file system stamps the file's change time, as
  // the file systems Linux keeps them on do (ext2/3/4, XFS, Btrfs, F2FS, tmpfs); false for the
  // others and for a device not watched.
  bool stampsMoves(dev_t device) const;
  // Lets go of the file systems of a device: mounted nowhere followed any more, or gone.
  void forget(dev_t device);
  // A folder of a watched file system, through one of this namespace's mounts of it, else where
  // it was found in another namespace; invalid when neither leads to that very file system. Open
  // only while it is used: it keeps the mount from being unmounted.
  UniqueFd reach(const Folder& folder) const;
  // The path here of the folder a kernel file handle names on a file system added before;
  // empty when it cannot be opened.
  std::string pathOfHandle(const void* fsid, const void* handle, std::size_t length) const;
  // The same; nothing when it could not be looked for (no descriptor or memory left).
  std::optional<std::string> pathOfHandleIfTold(const void* fsid, const void* handle,
                                                std::size_t length) const;
  // Reads again which mounts are this namespace's own, through the table held open (no
  // descriptor is needed). A table that cannot be read leaves those read before, with one line:
  // without them no file reached through another namespace's mount could be named here, and no
  // path rule would judge it.
  void refreshOwnMounts();

 private:
  // With the table's mutex held: the same; whether the table was read.
  bool refreshOwnMountsLocked() const;
  // With the table's mutex held: whether anything was mounted or unmounted in this namespace
  // since this was last asked (the kernel tells it once).
  bool ownTableChanged() const;
  // Whether the file open at `fd` was opened through one of this namespace's mounts (`mount`).
  bool throughOwnMount(int fd, const std::optional<Mount>& mount) const;
  Name nameByHandle(int fd, const struct stat& status, std::string seen) const;

  // /proc/self/fd of the process that made this, which is the process that reads its events
  // (a forked child only ever runs another program).
  UniqueFd ownDescriptors_;
  // This namespace's mount table (/proc/self/mountinfo), held open; its reads, and the looks at
  // whether it changed, one at a time.
  UniqueFd ownTable_;
  mutable std::mutex tableMutex_;
  mutable std::mutex mutex_;
  struct Watched {
    Folder folder;
    Elsewhere elsewhere;
  };
  UniqueFd reach(const Watched& watched) const;
  void forgetLocked(dev_t device);

  // Mutable: a process of another namespace it was found through gives way to another there.
  mutable std::map<dev_t, Watched> fileSystems_;
  std::multimap<FileSystemId, dev_t> devicesById_;
  // Mutable: a name asked for reads the table again where it changed since.
  mutable std::set<int> ownMounts_;   // mount ids, as tables show them
  // The last read of the table failed; written with both mutexes held, so either guards a read.
  mutable bool tableUnread_ = false;
  // Where this namespace mounts each device: mounts of a whole file system first.
  mutable std::map<dev_t, std::vector<std::string>> ownPoints_;
};

}  // namespace platform::es
