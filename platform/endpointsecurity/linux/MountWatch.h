#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/io/UniqueFd.h"

namespace platform::es {

// Follows what is mounted where launches can come from, so that a file system mounted after the
// agent started is watched as it appears: this process's own mount namespace, and the namespace
// of each process a launch came from through a mount of its own (every user may make one, in a
// user namespace). The kernel reports each attach and detach there (fanotify's mount events);
// the local file systems then mounted are looked up again. When watching every local file
// system each counts; with named mounts, only those mounted at or below one of them.
//
// A namespace is followed from the first launch seen from it: a program that makes its own
// namespace and starts a file from a file system it mounted there, without having started
// anything from a watched one first, is not seen. Not for concurrent use: its owner serialises
// every call.
class MountWatch {
 public:
  // A folder of one mounted local file system, and where it is mounted (for log lines).
  struct Mounted {
    UniqueFd folder;
    std::string shown;
  };

  // `roots`: the named mounts; empty: every local file system.
  explicit MountWatch(std::vector<std::string> roots);
  MountWatch(const MountWatch&) = delete;
  MountWatch& operator=(const MountWatch&) = delete;

  // Whether the kernel reports mounts; the descriptor to wait on for them (-1 when not).
  bool available() const { return static_cast<bool>(group_); }
  int fd() const { return group_.get(); }

  // Follows this process's namespace.
  void followOwn();
  // Follows the namespace of `pid`; whether it was not followed yet.
  bool follow(pid_t pid);
  // Reads the reports waiting, so that the descriptor is quiet again.
  void drain();
  // The local file systems mounted now in every namespace followed: the devices of all, and a
  // folder of each one not among `known` (the others are not opened again). Nothing when this
  // process's own table cannot be read. Namespaces whose known process is gone are no longer
  // followed (the next launch from one follows it again).
  struct Scan {
    std::set<dev_t> present;
    std::vector<Mounted> added;
  };
  std::optional<Scan> mountedNow(const std::set<dev_t>& known);

 private:
  bool counts(const std::string& point) const;
  bool mark(int namespaceFd);

  std::vector<std::string> roots_;
  UniqueFd group_;
  // Followed namespaces, by their inode: a process known to be in each (0: this one).
  std::map<ino_t, pid_t> followed_;
  bool full_ = false;
};

}  // namespace platform::es
