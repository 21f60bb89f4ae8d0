#pragma once

#include <sys/types.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/log/Logger.h"

namespace zv::fileinventory {

// The walk behind a directory hash: breadth first from the root's canonical path, each folder's
// entries in the order of sortDirectoryEntryNames, its files (everything that is not itself a
// folder: links, FIFOs and devices included) handed out right after the folder is listed, its
// subfolders queued behind those already waiting. Every folder visited leaves its path in
// `includedDirectoryPaths`, also one that cannot be listed.
//
// The walk stays on the root's file system and never enters a folder again below itself (a
// bind mount of an ancestor): such a folder counts as one that cannot be listed. Nothing is
// ever followed through a link.
class DirectoryContents {
 public:
  // `excluding`: paths relative to the root as given whose subtrees are left out, each with
  // its own path line.
  DirectoryContents(std::filesystem::path rootDirectory, const std::vector<std::string>& excluding);

  // The next file, or nothing once the walk has ended.
  std::optional<std::filesystem::path> next();

  // One line per folder visited, in visiting order: its path and a line feed.
  const std::string& includedDirectoryPaths() const { return includedDirectoryPaths_; }

 private:
  // The folders above a queued one, by device and inode.
  struct Ancestry {
    dev_t device;
    ino_t inode;
    std::shared_ptr<const Ancestry> parent;
  };
  struct QueuedDirectory {
    std::filesystem::path path;
    std::shared_ptr<const Ancestry> ancestry;
  };

  void updateQueues(const QueuedDirectory& directory);

  std::set<std::filesystem::path> excludedDirectories_;
  std::string includedDirectoryPaths_;
  std::deque<std::filesystem::path> queuedFiles_;
  std::deque<QueuedDirectory> queuedDirs_;
  std::optional<dev_t> rootDevice_;
  bool isDone_ = false;
  platform::Logger logger_;
};

}  // namespace zv::fileinventory
