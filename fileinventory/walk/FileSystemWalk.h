#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "fileinventory/walk/FixedVolumes.h"
#include "platform/log/Logger.h"

namespace zv::fileinventory {

// A depth-first walk of the tree below a folder, each folder's entries in the order of their
// names' bytes, that never follows a link, never changes the
// process's working folder and keeps no more than the folders on its path in memory, however
// deep or wide the tree. It crosses into another mount only where a fixed volume is mounted
// (never into /proc, /sys, /dev, a network share or a removable disk), never enters a folder
// that is one of its own ancestors again (a bind mount of a folder below itself), and skips
// what lies beyond PATH_MAX; each of these with a debug line. Entries that cannot be read are
// passed over.
class FileSystemWalk {
 public:
  enum class Kind {
    directory,  // also one whose contents cannot be read
    regularFile,
    symbolicLink,  // whatever it points at, if anything
    other,         // FIFO, socket, device
  };
  struct Entry {
    const std::filesystem::path& path;
    Kind kind;
    // The walk's own look at a regular file (not through a link), so that visitors need not
    // look again; null for other kinds.
    const struct stat* status = nullptr;
  };
  // For a folder: whether to go into it. Ignored for other entries.
  using Visitor = std::function<bool(const Entry& entry)>;

  FileSystemWalk(const FixedVolumes& volumes, platform::Logger logger)
      : volumes_(volumes), logger_(std::move(logger)) {}

  // Visits every entry below `root` (not the root itself) in the walk's order.
  void walk(const std::filesystem::path& root, const Visitor& visit) const;

  // The volumes it crosses into.
  const FixedVolumes& volumes() const { return volumes_; }

 private:
  const FixedVolumes& volumes_;
  platform::Logger logger_;
};

}  // namespace zv::fileinventory
