#include "platform/endpointsecurity/linux/MountWatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/endpointsecurity/linux/LocalMounts.h"
#include "platform/endpointsecurity/linux/MountTables.h"
#include "platform/log/Logger.h"

namespace platform::es {
namespace {

// Mount reports, from the kernel's fanotify interface (6.14 on); this system's headers predate
// them.
constexpr unsigned kReportMounts = 0x00004000;        // FAN_REPORT_MNT
constexpr unsigned kMarkMountNamespace = 0x00000110;  // FAN_MARK_MNTNS
constexpr std::uint64_t kMountAttached = 0x01000000;  // FAN_MNT_ATTACH
constexpr std::uint64_t kMountDetached = 0x02000000;  // FAN_MNT_DETACH
constexpr std::uint8_t kMountRecord = 7;              // FAN_EVENT_INFO_TYPE_MNT
struct MountRecord {                                  // struct fanotify_event_info_mnt
  fanotify_event_info_header header;
  std::uint64_t id;
};
// Mounts listed at once.
constexpr std::size_t kListed = 4096;
// Namespaces remembered as refused, so that launches from them cost no second look.
constexpr std::size_t kMostRefused = 4096;

const Logger& log() {
  static const Logger logger("com.velmora.qel", "endpointsecurity");
  return logger;
}

std::string namespaceFileOf(pid_t pid) {
  return pid == 0 ? "/proc/self/ns/mnt" : "/proc/" + std::to_string(pid) + "/ns/mnt";
}

// Whether `pid` is in namespace `id` (its inode `inode`, checked first as the cheaper test).
bool isIn(pid_t pid, std::uint64_t id, ino_t inode) {
  const auto file = namespaceFileOf(pid);
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0 || status.st_ino != inode) return false;
  UniqueFd space(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  return space && mountNamespaceId(space.get()) == id;
}

}  // namespace

MountWatch::MountWatch(std::vector<std::string> roots, Bounds bounds)
    : roots_(std::move(roots)),
      bounds_(bounds),
      group_(::fanotify_init(FAN_CLASS_NOTIF | kReportMounts | FAN_CLOEXEC | FAN_NONBLOCK,
                             O_RDONLY | O_CLOEXEC)) {
  if (!group_)
    log().notice("Mounts made after the start are not watched: the kernel reports none ({})",
                 std::strerror(errno));
}

bool MountWatch::mark(int namespaceFd, bool add) {
  return ::fanotify_mark(group_.get(), (add ? FAN_MARK_ADD : FAN_MARK_REMOVE) | kMarkMountNamespace,
                         kMountAttached | kMountDetached, namespaceFd, nullptr) == 0;
}

bool MountWatch::settled(std::uint64_t id) const {
  std::lock_guard lock(settledMutex_);
  return followed_.contains(id) || refused_.contains(id);
}

void MountWatch::setFollowed() {
  std::set<std::uint64_t> ids;
  for (const auto& [id, space] : namespaces_) ids.insert(id);
  std::lock_guard lock(settledMutex_);
  followed_ = std::move(ids);
}

void MountWatch::refuse(std::uint64_t id) {
  std::lock_guard lock(settledMutex_);
  if (refused_.size() >= kMostRefused) refused_.clear();
  refused_.insert(id);
}

MountWatch::Changes MountWatch::followOwn(const std::set<dev_t>& known) {
  Changes changes;
  if (!group_) return changes;
  UniqueFd space(::open(namespaceFileOf(0).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  const auto id = space ? mountNamespaceId(space.get()) : std::nullopt;
  if (!id || ::fstat(space.get(), &status) != 0 || !mark(space.get(), true)) {
    log().error("Mounts of this namespace are not followed: {}", std::strerror(errno));
    return changes;
  }
  auto& own = namespaces_[*id];
  own = Namespace{*id, status.st_ino, 0, 0};
  setFollowed();
  catchUp(own, known, changes);
  changes.ownChanged = true;
  return changes;
}

MountWatch::Changes MountWatch::follow(UniqueFd space, pid_t pid, const std::set<dev_t>& known) {
  Changes changes;
  struct stat status {};
  const auto id = space ? mountNamespaceId(space.get()) : std::nullopt;
  if (!group_ || !id || namespaces_.contains(*id) || ::fstat(space.get(), &status) != 0)
    return changes;
  const auto owner = mountNamespaceOwner(space.get());
  if (!owner) return changes;
  if (namespaces_.size() >= bounds_.namespaces) {
    // Those gone since they were last listed make room first.
    for (auto entry = namespaces_.begin(); entry != namespaces_.end();) {
      const auto next = std::next(entry);
      if (entry->second.process != 0 && !listMounts(entry->first, 0, 1))
        drop(entry->first, false, changes);
      entry = next;
    }
  }
  if (namespaces_.size() >= bounds_.namespaces) {
    if (!toldFull_)
      log().error("More than {} mount namespaces: new ones are not followed", bounds_.namespaces);
    toldFull_ = true;
    refuse(*id);
    return changes;
  }
  if (*owner != 0) {
    std::size_t ofOwner = 0;
    for (const auto& [other, followed] : namespaces_) ofOwner += followed.owner == *owner;
    if (ofOwner >= bounds_.namespacesPerUser) {
      tellAboutUser(*owner);
      refuse(*id);
      return changes;
    }
  }
  if (!mark(space.get(), true)) return changes;
  auto& followed = namespaces_[*id];
  followed = Namespace{*id, status.st_ino, *owner, pid};
  setFollowed();
  catchUp(followed, known, changes);
  dropCrowded(changes);
  return changes;
}

MountWatch::Changes MountWatch::readReports(const std::set<dev_t>& known) {
  Changes changes;
  std::vector<std::uint64_t> attached;
  bool reported = false;
  alignas(fanotify_event_metadata) char buffer[16 * 1024];
  for (;;) {
    const auto count = ::read(group_.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    reported = true;
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    auto remaining = static_cast<int>(count);
    for (; FAN_EVENT_OK(event, remaining); event = FAN_EVENT_NEXT(event, remaining)) {
      const char* bytes = reinterpret_cast<const char*>(event);
      for (std::size_t at = event->metadata_len;
           at + sizeof(fanotify_event_info_header) <= event->event_len;) {
        fanotify_event_info_header header;
        std::memcpy(&header, bytes + at, sizeof header);
        if (header.len < sizeof header || at + header.len > event->event_len) break;
        if (header.info_type == kMountRecord && header.len >= sizeof(MountRecord)) {
          MountRecord record;
          std::memcpy(&record, bytes + at, sizeof record);
          const auto id = record.id;
          // A mount moved within its namespace is detached and attached again, keeping its id.
          if (event->mask & kMountDetached) forget(id, changes);
          if (event->mask & kMountAttached) attached.push_back(id);
        }
        at += header.len;
      }
    }
  }
  if (!reported) return changes;
  // Reports name mounts, not namespaces: each followed one lists what it gained since.
  for (auto entry = namespaces_.begin(); entry != namespaces_.end();) {
    const auto next = std::next(entry);
    if (!catchUp(entry->second, known, changes)) drop(entry->first, false, changes);
    entry = next;
  }
  // A mount attached again (moved) keeps an id already listed: it is looked up in each.
  for (const auto id : attached) {
    if (mounts_.contains(id)) continue;
    for (auto& [spaceId, space] : namespaces_) {
      if (id > space.lastListed || !statMount(spaceId, id)) continue;
      record(space, id, known, changes);
      break;
    }
  }
  dropCrowded(changes);
  return changes;
}

void MountWatch::dropCrowded(Changes& changes) {
  std::vector<std::uint64_t> crowded;
  for (const auto& [id, space] : namespaces_) {
    if (space.bounded() && space.mounts > bounds_.mountsPerNamespace) crowded.push_back(id);
  }
  for (const auto id : crowded) {
    tellAboutUser(namespaces_[id].owner);
    refuse(id);
    drop(id, true, changes);
  }
}

bool MountWatch::catchUp(Namespace& space, const std::set<dev_t>& known, Changes& changes) {
  for (;;) {
    // A bounded namespace is listed one mount past its bound at most.
    const auto most =
        space.bounded() ? std::min(kListed, bounds_.mountsPerNamespace + 1 -
                                                std::min(space.mounts, bounds_.mountsPerNamespace))
                        : kListed;
    const auto ids = listMounts(space.process == 0 ? 0 : space.id, space.lastListed, most);
    if (!ids) return ids.error() != ENOENT;
    for (const auto id : *ids) record(space, id, known, changes);
    if (!ids->empty()) space.lastListed = ids->back();
    if (ids->size() < most || (space.bounded() && space.mounts > bounds_.mountsPerNamespace))
      return true;
  }
}

void MountWatch::record(Namespace& space, std::uint64_t id, const std::set<dev_t>& known,
                        Changes& changes) {
  if (mounts_.contains(id)) return;
  ++space.mounts;
  if (space.process == 0) changes.ownChanged = true;
  if (space.bounded() && space.mounts > bounds_.mountsPerNamespace) {
    mounts_[id] = Mount{space.id, 0, false};
    return;
  }
  const auto facts = statMount(space.process == 0 ? 0 : space.id, id);
  const bool counted = facts && isLocalFileSystem(facts->type) && counts(facts->point);
  mounts_[id] = Mount{space.id, facts ? facts->device : 0, counted};
  if (!counted) return;
  ++counted_[facts->device];
  if (known.contains(facts->device)) return;
  for (const auto& added : changes.added) {
    struct stat status {};
    if (::fstat(added.folder.get(), &status) == 0 && status.st_dev == facts->device) return;
  }
  // A folder of it, through the root a process there sees, and only if it is that very mount
  // (another mounted over it, or a link on the way, shows another).
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd root = space.process == 0 ? UniqueFd() : rootOf(space);
  if (space.process != 0 && !root) return;
  UniqueFd folder(
      space.process == 0
          ? ::open(facts->point.c_str(), kFlags)
          : ::openat(root.get(), facts->point == "/" ? "." : facts->point.c_str() + 1, kFlags));
  if (!folder || uniqueMountIdOf(folder.get()) != id) return;
  changes.added.push_back({std::move(folder), facts->point});
}

void MountWatch::forget(std::uint64_t id, Changes& changes) {
  const auto found = mounts_.find(id);
  if (found == mounts_.end()) return;
  const auto mount = found->second;
  mounts_.erase(found);
  if (const auto space = namespaces_.find(mount.space); space != namespaces_.end()) {
    if (space->second.mounts > 0) --space->second.mounts;
    if (space->second.process == 0) changes.ownChanged = true;
  }
  if (!mount.counted) return;
  const auto device = counted_.find(mount.device);
  if (device == counted_.end() || --device->second > 0) return;
  counted_.erase(device);
  std::set<dev_t> present;
  for (const auto& [mounted, count] : counted_) present.insert(mounted);
  changes.present = std::move(present);
}

void MountWatch::drop(std::uint64_t id, bool unmark, Changes& changes) {
  const auto found = namespaces_.find(id);
  if (found == namespaces_.end() || found->second.process == 0) return;
  if (unmark && locate(found->second)) {
    // Its reports would wake this watch for nothing: the mark goes, where a process there still
    // opens the namespace (otherwise it goes with the namespace).
    UniqueFd space(::open(namespaceFileOf(found->second.process).c_str(), O_RDONLY | O_CLOEXEC));
    if (space && mountNamespaceId(space.get()) == id) mark(space.get(), false);
  }
  std::vector<std::uint64_t> held;
  for (const auto& [mountId, mount] : mounts_) {
    if (mount.space == id) held.push_back(mountId);
  }
  for (const auto mountId : held) forget(mountId, changes);
  namespaces_.erase(found);
  setFollowed();
}

bool MountWatch::locate(Namespace& space) {
  if (isIn(space.process, space.id, space.inode)) return true;
  // The process last seen there is gone or has left: any other process there will do.
  std::unique_ptr<DIR, int (*)(DIR*)> processes(::opendir("/proc"), ::closedir);
  if (!processes) return false;
  while (const auto* entry = ::readdir(processes.get())) {
    char* end = nullptr;
    const auto pid = static_cast<pid_t>(std::strtol(entry->d_name, &end, 10));
    if (pid <= 0 || *end != '\0' || pid == space.process || !isIn(pid, space.id, space.inode))
      continue;
    space.process = pid;
    return true;
  }
  return false;
}

UniqueFd MountWatch::rootOf(Namespace& space) {
  for (int attempt = 0; attempt < 2 && locate(space); ++attempt) {
    UniqueFd root(::open(("/proc/" + std::to_string(space.process) + "/root").c_str(),
                         O_PATH | O_DIRECTORY | O_CLOEXEC));
    // Checked after the open: the pid is still that namespace's, so the root opened was too.
    if (root && isIn(space.process, space.id, space.inode)) return root;
  }
  return {};
}

void MountWatch::tellAboutUser(uid_t owner) {
  if (!toldUsers_.insert(owner).second) return;
  log().error(
      "Mounts in the namespaces of user {} are no longer all watched: a user's namespaces are "
      "followed up to {} of them, holding at most {} mounts each",
      owner, bounds_.namespacesPerUser, bounds_.mountsPerNamespace);
}

bool MountWatch::counts(const std::string& point) const {
  return roots_.empty() || std::any_of(roots_.begin(), roots_.end(), [&](const std::string& root) {
           return isAtOrBelow(point, root);
         });
}

}  // namespace platform::es
