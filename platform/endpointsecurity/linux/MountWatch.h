#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/io/UniqueFd.h"

namespace platform::es {

// What following other namespaces' mounts may cost.
struct MountBounds {
  std::size_t namespaces = 1024;          // followed at most, of every user
  std::size_t namespacesPerUser = 32;     // of one user other than root
  std::size_t mountsPerNamespace = 2000;  // in one namespace of a user other than root
};

// Follows what is mounted where launches can come from, so that a file system mounted after the
// agent started is watched as it appears: this process's own mount namespace, and the namespace
// of each process a launch came from through a mount of its own (every user may make one, in a
// user namespace). The kernel reports each attach and detach there (fanotify's mount events,
// Linux 6.14 on); the new mounts are then looked up by the namespace's identity (listmount and
// statmount), never by a process's mount table, so a namespace is followed for as long as it
// exists, whichever of its processes remain, and is not kept alive by it. When watching every
// local file system each counts; with named mounts, only those mounted at or below one of them.
//
// A namespace is followed from the first launch seen from it: a program that makes its own
// namespace and starts a file from a file system it mounted there, without having started
// anything from a watched one first, is not seen. One user's namespaces cost bounded work: past
// the bounds a user's further namespaces, and any of them holding too many mounts, are not
// followed (one line names the user); root's (the system's services and containers) count only
// towards the bound on all namespaces. Not for concurrent use, but for follows(): its owner
// serialises every other call.
class MountWatch {
 public:
  using Bounds = MountBounds;
  // A folder of one mounted local file system, and where it is mounted (for log lines).
  struct Mounted {
    UniqueFd folder;
    std::string shown;
  };
  // What following found: file systems newly mounted, not among those known (a folder of
  // each); the devices still mounted somewhere followed, when one no longer is; whether this
  // process's own namespace changed.
  struct Changes {
    std::vector<Mounted> added;
    std::optional<std::set<dev_t>> present;
    bool ownChanged = false;
  };

  // `roots`: the named mounts; empty: every local file system.
  explicit MountWatch(std::vector<std::string> roots, Bounds bounds = {});
  MountWatch(const MountWatch&) = delete;
  MountWatch& operator=(const MountWatch&) = delete;

  // Whether the kernel reports mounts; the descriptor to wait on for them (-1 when not).
  bool available() const { return static_cast<bool>(group_); }
  int fd() const { return group_.get(); }

  // Follows this process's namespace: what is mounted there now.
  Changes followOwn(const std::set<dev_t>& known);
  // Follows the namespace open at `space`, where process `pid` was seen (the first place its
  // mounts' folders are looked for): what is mounted there now.
  Changes follow(UniqueFd space, pid_t pid, const std::set<dev_t>& known);
  // Whether there is nothing to do for namespace `id`: it is followed, or was refused. Safe from
  // any thread.
  bool settled(std::uint64_t id) const;
  // Reads the kernel's reports and follows what changed.
  Changes readReports(const std::set<dev_t>& known);

 private:
  struct Namespace {
    std::uint64_t id = 0;
    ino_t inode = 0;    // to find a process in it, its id then checked
    uid_t owner = 0;    // the uid that made its user namespace
    pid_t process = 0;  // a process last known in it (0: this one)
    std::uint64_t lastListed = 0;
    std::size_t mounts = 0;
    bool bounded() const { return process != 0 && owner != 0; }
  };
  struct Mount {
    std::uint64_t space = 0;
    dev_t device = 0;
    bool counted = false;
  };

  bool counts(const std::string& point) const;
  bool mark(int namespaceFd, bool add);
  // Lists the mounts made in `space` since it was last listed; false when it is gone.
  bool catchUp(Namespace& space, const std::set<dev_t>& known, Changes& changes);
  void record(Namespace& space, std::uint64_t id, const std::set<dev_t>& known, Changes& changes);
  void forget(std::uint64_t id, Changes& changes);
  // Stops following a namespace: it is gone (its mark went with it), or past a bound.
  void drop(std::uint64_t id, bool unmark, Changes& changes);
  void dropCrowded(Changes& changes);
  void refuse(std::uint64_t id);
  // Whether a process is in `space`: the one last seen there, or any other (kept as its own).
  bool locate(Namespace& space);
  // A folder of the root a process in `space` sees; invalid when none is found.
  UniqueFd rootOf(Namespace& space);
  void tellAboutUser(uid_t owner);
  void setFollowed();

  std::vector<std::string> roots_;
  Bounds bounds_;
  UniqueFd group_;
  std::map<std::uint64_t, Namespace> namespaces_;
  std::unordered_map<std::uint64_t, Mount> mounts_;  // by mount id
  std::map<dev_t, std::size_t> counted_;             // counted mounts of each device
  std::set<uid_t> toldUsers_;
  bool toldFull_ = false;

  mutable std::mutex settledMutex_;
  std::set<std::uint64_t> followed_;
  std::set<std::uint64_t> refused_;
};

}  // namespace platform::es
