#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/endpointsecurity/linux/MountTables.h"
#include "platform/io/UniqueFd.h"

namespace platform::es {

// What following other namespaces' mounts may cost.
struct MountBounds {
  std::size_t namespaces = 1024;          // followed at most, of every user
  std::size_t namespacesPerUser = 32;     // of one user other than root
  std::size_t mountsPerNamespace = 2000;  // in one namespace of a user other than root
};

// A file system found mounted: a folder of it (open only while it is told), where it is mounted
// (for log lines), and where it was found: in this namespace (process 0), or at `point` as the
// root of `process` shows it, in the namespace of key `space` and inode `inode`
// (mountNamespaceKey).
struct FoundMount {
  int folder = -1;
  std::string shown;
  pid_t process = 0;
  std::string point;
  std::uint64_t space = 0;
  ino_t inode = 0;
};

// What following mounts tells, as it finds it (on the thread that follows).
struct MountFindings {
  // Whether the file system on a device is watched already.
  std::function<bool(dev_t)> watched;
  // A file system to watch: newly mounted, or mounted on the device of one that has gone.
  std::function<void(const FoundMount&)> mounted;
  // A device's file system is mounted nowhere followed any more, or has gone.
  std::function<void(dev_t)> unmounted;
  // This process's own namespace changed.
  std::function<void()> ownChanged;
};

// Follows what is mounted where launches can come from, so that a file system mounted after the
// agent started is watched as it appears: this process's own mount namespace, and the namespace
// of each process a launch came from through a mount of its own (every user may make one, in a
// user namespace). When watching every local file system each counts; with named mounts, only
// those mounted at or below one of them. Nothing of a file system is held: each is watched
// while it is mounted and can be unmounted whenever its owner wants.
//
// Two ways to see mounts, the first the kernel offers:
// - Reports: the kernel reports each attach and detach (fanotify's mount events, Linux 6.14
//   on); the new mounts are then looked up by the namespace's identity (listmount and
//   statmount), never by a process's mount table, so a namespace is followed for as long as it
//   exists, whichever of its processes remain, and is not kept alive by it.
// - Tables: where the kernel does not report mounts or its calls are refused (a system call
//   filter), the mount table of each namespace followed (/proc/<pid>/mountinfo) is held open
//   and read again whenever the kernel says it changed; a namespace is let go once no process
//   is left in it (looked at every few seconds). One error line at the start says why.
// Either way a file system is followed until it is unmounted, and another one given its device
// number later is watched too: with reports, a mount is known by an id never given again; with
// mount tables, the end of each file system is reported (inotify's IN_UNMOUNT, which keeps
// nothing mounted; up to 4,096 of them, since each costs one of root's inotify watches).
//
// A namespace is followed from the first launch seen from it: a program that makes its own
// namespace and starts a file from a file system it mounted there, without having started
// anything from a watched one first, is not seen. One user's namespaces cost bounded work: past
// the bounds a user's further namespaces, and any of them holding too many mounts, are not
// followed (one line names the user); root's (the system's services and containers) count only
// towards the bound on all namespaces. What it holds open does not grow with the mounts made:
// two descriptors, and with mount tables one per namespace followed. Not for concurrent use, but
// for settled(): its owner serialises every other call.
class MountWatch {
 public:
  using Bounds = MountBounds;
  enum class Source { Reports, Tables };

  // `roots`: the named mounts; empty: every local file system.
  MountWatch(std::vector<std::string> roots, Bounds bounds, MountFindings findings);
  MountWatch(const MountWatch&) = delete;
  MountWatch& operator=(const MountWatch&) = delete;

  // Whether mounts can be followed (at all, and still); how.
  bool available() const { return static_cast<bool>(ready_) && !stopped_; }
  Source source() const { return source_; }
  // Has waitAndFollow return once `fd` is readable (the owner's wake-up).
  bool setWaker(int fd);
  // How long until the namespaces followed are to be looked at again (checkNamespaces), when
  // nothing else happens first; nothing: never.
  std::optional<std::chrono::milliseconds> untilCheck() const;

  // Follows this process's namespace: what is mounted there now.
  void followOwn();
  // Follows the namespace open at `space`, where process `pid` was seen (the first place its
  // mounts' folders are looked for): what is mounted there now.
  void follow(UniqueFd space, pid_t pid);
  // Whether there is nothing to do for namespace `id` (its mountNamespaceKey): it is followed,
  // or was refused. Safe from any thread.
  bool settled(std::uint64_t id) const;
  // Waits up to `timeout` (nothing: for ever) for what the kernel tells and follows what
  // changed. Whether the waker is readable.
  bool waitAndFollow(std::optional<std::chrono::milliseconds> timeout);
  // Lets go of the namespaces no process is in any more (mount tables only).
  void checkNamespaces();
  // The mounts found or gone that any MountWatch handled on the calling thread so far: whether a
  // thread spent its time following mounts, for the tests.
  static std::uint64_t mountsHandledOnThisThread();

 private:
  struct Namespace {
    std::uint64_t id = 0;
    ino_t inode = 0;    // to find a process in it, its id then checked
    uid_t owner = 0;    // the uid that made its user namespace
    pid_t process = 0;  // a process last known in it (0: this one)
    std::uint64_t lastListed = 0;
    std::size_t mounts = 0;
    std::unordered_set<std::uint64_t> mountIds;
    UniqueFd table;  // its mount table, with Tables
    bool bounded() const { return process != 0 && owner != 0; }
  };
  struct Mount {
    std::uint64_t space = 0;
    dev_t device = 0;
    bool counted = false;
    std::string point;
  };
  // The followed mounts of one file system, and the report of its end.
  struct Device {
    std::unordered_set<std::uint64_t> mounts;
    int guard = -1;
    bool reached = false;
  };

  bool useReports();
  // `refused`: the kernel or a filter refused the reports or their calls (said at notice).
  void useTables(const std::string& why, bool refused = true);
  bool counts(const std::string& point) const;
  bool mark(int namespaceFd, bool add);
  // Takes what is mounted in `space` now; false when it is gone.
  bool catchUp(Namespace& space);
  bool catchUpFromReports(Namespace& space);
  bool catchUpFromTable(Namespace& space);
  // One mount of `space`; `facts` already known (mount tables) or asked (reports).
  void record(Namespace& space, std::uint64_t id, std::optional<MountFacts> facts);
  // Reaches the file system of a counted mount of `space` through it, unless one of its mounts
  // did already.
  void reach(Namespace& space, std::uint64_t id);
  // A folder of a mount of `space`, only if it is that very mount.
  UniqueFd openMount(Namespace& space, std::uint64_t id, dev_t device, const std::string& point);
  // Tells that this process's namespace changed, if it did since last told.
  void tellOwnChanges();
  void guard(dev_t device, int folder);
  // With reports: forgets the mounts recorded on a device once none of them is left, since a
  // file system mounted on that device now is another.
  void forgetIfEnded(dev_t device);
  void forget(std::uint64_t id);
  // Stops following a namespace: it is gone (its mark went with it), or past a bound.
  void drop(std::uint64_t id, bool unmark);
  void dropCrowded();
  void refuse(std::uint64_t id);
  void readMountReports();
  void readUnmounts();
  // The file system on a device has ended: its mounts are looked at again, since another one
  // may have its device by now.
  void ended(dev_t device);
  bool watchTable(Namespace& space);
  // Whether a process is in `space`: the one last seen there, or any other (kept as its own).
  bool locate(Namespace& space);
  // A folder of the root a process in `space` sees; invalid when none is found.
  UniqueFd rootOf(Namespace& space);
  void tellAboutUser(uid_t owner);
  void setFollowed();

  std::vector<std::string> roots_;
  Bounds bounds_;
  MountFindings findings_;
  Source source_ = Source::Reports;
  UniqueFd ready_;     // epoll: the reports, the unmounts and, with Tables, each mount table
  UniqueFd reports_;   // fanotify's mount reports, with Reports
  UniqueFd unmounts_;  // inotify, with Tables: the end of each file system followed
  std::map<std::uint64_t, Namespace> namespaces_;
  std::unordered_map<std::uint64_t, Mount> mounts_;  // by mount id
  std::unordered_map<dev_t, Device> devices_;        // of counted mounts
  std::unordered_map<int, dev_t> guarded_;           // by inotify watch
  std::set<uid_t> toldUsers_;
  bool toldFull_ = false;
  bool toldUnguarded_ = false;
  bool ownChanged_ = false;
  std::atomic<bool> stopped_ = false;  // asked of from any thread
  // Whether namespaces are known by ids the kernel never reuses (else by inode numbers).
  bool mountNamespaceIdsKnown_ = false;
  std::chrono::steady_clock::time_point lastChecked_ = std::chrono::steady_clock::now();

  mutable std::mutex settledMutex_;
  std::set<std::uint64_t> followed_;
  std::set<std::uint64_t> refused_;
};

}  // namespace platform::es
