#include "platform/endpointsecurity/linux/MountWatch.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/endpointsecurity/linux/LocalMounts.h"
#include "platform/endpointsecurity/linux/MountFolder.h"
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
// With mount tables, how many file systems' ends are reported at most.
constexpr std::size_t kMostGuarded = 4096;
// With mount tables, how often the namespaces followed are looked at for a process left in them.
constexpr auto kCheckInterval = std::chrono::seconds(5);
// What the descriptor to wait on tells besides a namespace's table.
constexpr std::uint64_t kReportsReady = ~std::uint64_t{0};
constexpr std::uint64_t kUnmountsReady = ~std::uint64_t{0} - 1;
constexpr std::uint64_t kWakerReady = ~std::uint64_t{0} - 2;

// Mounts handled on this thread, by every MountWatch.
thread_local std::uint64_t mountsHandledHere = 0;

const Logger& log() {
  static const Logger logger("com.velmora.qel", "endpointsecurity");
  return logger;
}

std::string namespaceFileOf(pid_t pid) {
  return pid == 0 ? "/proc/self/ns/mnt" : "/proc/" + std::to_string(pid) + "/ns/mnt";
}

bool addToReady(int ready, int fd, std::uint64_t tag, std::uint32_t events = EPOLLIN) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag;
  return ::epoll_ctl(ready, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

MountWatch::MountWatch(std::vector<std::string> roots, Bounds bounds, MountFindings findings)
    : roots_(std::move(roots)),
      bounds_(bounds),
      findings_(std::move(findings)),
      ready_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (!ready_) {
    log().error("Mounts made after the start are not watched: {}", std::strerror(errno));
    return;
  }
  if (useReports() && !addToReady(ready_.get(), reports_.get(), kReportsReady))
    useTables(std::string("its reports cannot be waited on (") + std::strerror(errno) + ")", false);
}

bool MountWatch::useReports() {
  reports_.reset(::fanotify_init(FAN_CLASS_NOTIF | kReportMounts | FAN_CLOEXEC | FAN_NONBLOCK,
                                 O_RDONLY | O_CLOEXEC));
  if (!reports_) {
    useTables(std::string("the kernel reports no mounts (") + std::strerror(errno) + ")");
    return false;
  }
  // Its calls are tried once: a system call filter may refuse them (a service manager's that
  // is older than they are refuses every call it does not know).
  UniqueFd own(::open(namespaceFileOf(0).c_str(), O_RDONLY | O_CLOEXEC));
  if (!own || !mountNamespaceId(own.get())) {
    useTables(std::string("mount namespaces have no ids here (") + std::strerror(errno) + ")");
    return false;
  }
  const auto listed = listMounts(0, 0, 1);
  if (!listed || listed->empty()) {
    useTables(std::string("listmount: ") + std::strerror(listed ? ENOENT : listed.error()));
    return false;
  }
  errno = 0;
  if (!statMount(0, listed->front())) {
    useTables(std::string("statmount: ") + std::strerror(errno ? errno : EINVAL));
    return false;
  }
  return true;
}

void MountWatch::useTables(const std::string& why, bool refused) {
  // Where the kernel or a system call filter refuses the reports or their calls, the tables are
  // an expected road, not a fault.
  constexpr auto kLine =
      "Mounts are not followed through the kernel's mount reports ({}): mounts made after the "
      "start are followed through the mount tables instead";
  if (refused)
    log().notice(kLine, why);
  else
    log().error(kLine, why);
  reports_.reset();
  source_ = Source::Tables;
  // A table shows the same mount id, device and place for a file system mounted where one was
  // just unmounted, had its id and device been given again: the end of each is reported.
  unmounts_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!unmounts_ || !addToReady(ready_.get(), unmounts_.get(), kUnmountsReady)) {
    log().error(
        "The end of a mounted file system cannot be told ({}): one mounted later on the device "
        "of one that ended may go unwatched",
        std::strerror(errno));
    unmounts_.reset();
    toldUnguarded_ = true;
  }
}

std::optional<std::chrono::milliseconds> MountWatch::untilCheck() const {
  if (source_ != Source::Tables) return std::nullopt;
  const auto left = lastChecked_ + kCheckInterval - std::chrono::steady_clock::now();
  return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(left));
}

bool MountWatch::mark(int namespaceFd, bool add) {
  return ::fanotify_mark(reports_.get(),
                         (add ? FAN_MARK_ADD : FAN_MARK_REMOVE) | kMarkMountNamespace,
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
  // A namespace known by its inode number alone may lend it to another once it is gone: a
  // refusal is then not remembered.
  if (source_ == Source::Tables && !mountNamespaceIdsKnown_) return;
  std::lock_guard lock(settledMutex_);
  if (refused_.size() >= kMostRefused) refused_.clear();
  refused_.insert(id);
}

bool MountWatch::watchTable(Namespace& space) {
  UniqueFd table(::open(
      (space.process == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(space.process))
          .append("/mountinfo")
          .c_str(),
      O_RDONLY | O_CLOEXEC));
  // The table opened is the namespace's only if the process was still in it once it was open.
  if (!table || (space.process != 0 && !isInNamespace(space.process, space.id, space.inode)) ||
      !addToReady(ready_.get(), table.get(), space.id, EPOLLPRI))
    return false;
  space.table = std::move(table);
  return true;
}

void MountWatch::followOwn() {
  if (!available()) return;
  UniqueFd space(::open(namespaceFileOf(0).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  const auto id = space ? mountNamespaceKey(space.get()) : std::nullopt;
  mountNamespaceIdsKnown_ = space && mountNamespaceId(space.get()).has_value();
  if (!id || ::fstat(space.get(), &status) != 0) {
    log().error("Mounts of this namespace are not followed: {}", std::strerror(errno));
    return;
  }
  Namespace own{*id, status.st_ino, 0, 0};
  if (source_ == Source::Reports ? !mark(space.get(), true) : !watchTable(own)) {
    log().error("Mounts of this namespace are not followed: {}", std::strerror(errno));
    return;
  }
  auto& followed = namespaces_[*id] = std::move(own);
  setFollowed();
  catchUp(followed);
  ownChanged_ = true;
  tellOwnChanges();
}

void MountWatch::follow(UniqueFd space, pid_t pid) {
  struct stat status {};
  const auto id = space ? mountNamespaceKey(space.get()) : std::nullopt;
  if (!available() || !id || namespaces_.contains(*id) || ::fstat(space.get(), &status) != 0)
    return;
  const auto owner = mountNamespaceOwner(space.get());
  if (!owner) return;
  const auto isGone = [&](Namespace& followed) {
    return followed.process != 0 &&
           (source_ == Source::Reports ? !listMounts(followed.id, 0, 1).has_value()
                                       : !locate(followed));
  };
  // Those gone since they were last looked at make room first.
  const auto dropGone = [&](std::optional<uid_t> of) {
    std::vector<std::uint64_t> gone;
    for (auto& [key, followed] : namespaces_) {
      if ((!of || followed.owner == *of) && isGone(followed)) gone.push_back(key);
    }
    for (const auto key : gone) drop(key, false);
  };
  if (namespaces_.size() >= bounds_.namespaces) dropGone(std::nullopt);
  if (namespaces_.size() >= bounds_.namespaces) {
    if (!toldFull_)
      log().error("More than {} mount namespaces: new ones are not followed", bounds_.namespaces);
    toldFull_ = true;
    refuse(*id);
    return;
  }
  const auto ofOwner = [&] {
    return static_cast<std::size_t>(
        std::count_if(namespaces_.begin(), namespaces_.end(),
                      [&](const auto& entry) { return entry.second.owner == *owner; }));
  };
  if (*owner != 0 && ofOwner() >= bounds_.namespacesPerUser) dropGone(*owner);
  if (*owner != 0 && ofOwner() >= bounds_.namespacesPerUser) {
    tellAboutUser(*owner);
    refuse(*id);
    return;
  }
  Namespace followed{*id, status.st_ino, *owner, pid};
  if (source_ == Source::Reports ? !mark(space.get(), true) : !watchTable(followed)) return;
  auto& added = namespaces_[*id] = std::move(followed);
  setFollowed();
  catchUp(added);
  dropCrowded();
  tellOwnChanges();
}

bool MountWatch::setWaker(int fd) { return addToReady(ready_.get(), fd, kWakerReady); }

bool MountWatch::waitAndFollow(std::optional<std::chrono::milliseconds> timeout) {
  epoll_event events[64];
  const int count = ::epoll_wait(ready_.get(), events, static_cast<int>(std::size(events)),
                                 timeout ? static_cast<int>(timeout->count()) : -1);
  if (count < 0 && errno != EINTR) {
    log().fault("Mounts are no longer followed: {}", std::strerror(errno));
    stopped_ = true;
    return false;
  }
  bool woken = false;
  bool unmounts = false;
  for (int index = 0; index < count; ++index) {
    const auto tag = events[index].data.u64;
    if (tag == kWakerReady) {
      woken = true;
    } else if (tag == kReportsReady) {
      readMountReports();
    } else if (tag == kUnmountsReady) {
      unmounts = true;
    } else if (const auto space = namespaces_.find(tag); space != namespaces_.end()) {
      if (!catchUp(space->second)) drop(tag, false);
    }
  }
  // Read last: a file system that ended is looked for again as the tables show them now.
  if (unmounts) readUnmounts();
  dropCrowded();
  tellOwnChanges();
  return woken;
}

void MountWatch::readMountReports() {
  std::vector<std::uint64_t> attached;
  bool reported = false;
  alignas(fanotify_event_metadata) char buffer[16 * 1024];
  for (;;) {
    const auto count = ::read(reports_.get(), buffer, sizeof buffer);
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
          if (event->mask & kMountDetached) forget(id);
          if (event->mask & kMountAttached) attached.push_back(id);
        }
        at += header.len;
      }
    }
  }
  if (!reported) return;
  // Reports name mounts, not namespaces: each followed one lists what it gained since.
  for (auto entry = namespaces_.begin(); entry != namespaces_.end();) {
    const auto next = std::next(entry);
    if (!catchUp(entry->second)) drop(entry->first, false);
    entry = next;
  }
  // A mount attached again (moved) keeps an id already listed: it is looked up in each.
  for (const auto id : attached) {
    if (mounts_.contains(id)) continue;
    for (auto& [spaceId, space] : namespaces_) {
      if (id > space.lastListed) continue;
      if (auto facts = statMount(space.process == 0 ? 0 : spaceId, id)) {
        record(space, id, std::move(facts));
        break;
      }
    }
  }
}

void MountWatch::readUnmounts() {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const auto count = ::read(unmounts_.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(count);) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      at += sizeof event + event.len;
      const auto found = guarded_.find(event.wd);
      if (found == guarded_.end()) continue;
      const auto device = found->second;
      guarded_.erase(found);
      const auto watched = devices_.find(device);
      if (watched == devices_.end() || watched->second.guard != event.wd) continue;
      watched->second.guard = -1;
      if (event.mask & IN_UNMOUNT) {
        ended(device);
      } else {
        // The folder guarded went (removed) while its file system stays: another is guarded.
        watched->second.reached = false;
        for (const auto id :
             std::vector(watched->second.mounts.begin(), watched->second.mounts.end())) {
          const auto space = namespaces_.find(mounts_.at(id).space);
          if (space != namespaces_.end()) reach(space->second, id);
          if (devices_[device].reached) break;
        }
      }
    }
  }
}

void MountWatch::ended(dev_t device) {
  const auto found = devices_.find(device);
  if (found == devices_.end()) return;
  // Every mount recorded on the device: those of the file system that ended are gone; any other
  // is of a file system mounted since on its device, looked at as new.
  const std::vector<std::uint64_t> ids(found->second.mounts.begin(), found->second.mounts.end());
  std::map<std::uint64_t, std::vector<std::uint64_t>> bySpace;
  for (const auto id : ids) bySpace[mounts_.at(id).space].push_back(id);
  for (const auto id : ids) forget(id);
  for (auto& [spaceId, forgotten] : bySpace) {
    const auto space = namespaces_.find(spaceId);
    if (space == namespaces_.end()) continue;
    if (source_ == Source::Tables) {
      if (!catchUp(space->second)) drop(spaceId, false);
      continue;
    }
    for (const auto id : forgotten) {
      if (auto facts = statMount(space->second.process == 0 ? 0 : spaceId, id))
        record(space->second, id, std::move(facts));
    }
  }
}

void MountWatch::dropCrowded() {
  std::vector<std::uint64_t> crowded;
  for (const auto& [id, space] : namespaces_) {
    if (space.bounded() && space.mounts > bounds_.mountsPerNamespace) crowded.push_back(id);
  }
  for (const auto id : crowded) {
    tellAboutUser(namespaces_[id].owner);
    refuse(id);
    drop(id, true);
  }
}

bool MountWatch::catchUp(Namespace& space) {
  return source_ == Source::Reports ? catchUpFromReports(space) : catchUpFromTable(space);
}

void MountWatch::tellOwnChanges() {
  if (!ownChanged_) return;
  ownChanged_ = false;
  findings_.ownChanged();
}

bool MountWatch::catchUpFromReports(Namespace& space) {
  for (;;) {
    // A bounded namespace is listed one mount past its bound at most.
    const auto most =
        space.bounded() ? std::min(kListed, bounds_.mountsPerNamespace + 1 -
                                                std::min(space.mounts, bounds_.mountsPerNamespace))
                        : kListed;
    const auto ids = listMounts(space.process == 0 ? 0 : space.id, space.lastListed, most);
    if (!ids) return ids.error() != ENOENT;
    for (const auto id : *ids) record(space, id, std::nullopt);
    if (!ids->empty()) space.lastListed = ids->back();
    if (ids->size() < most || (space.bounded() && space.mounts > bounds_.mountsPerNamespace))
      return true;
  }
}

bool MountWatch::catchUpFromTable(Namespace& space) {
  std::string text;
  char chunk[64 * 1024];
  if (::lseek(space.table.get(), 0, SEEK_SET) != 0) return false;
  for (;;) {
    const auto count = ::read(space.table.get(), chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return false;
    if (count == 0) break;
    text.append(chunk, static_cast<std::size_t>(count));
  }
  const auto entries = parseMountInfo(text);
  std::unordered_map<std::uint64_t, const MountEntry*> now;
  for (const auto& entry : entries) now.emplace(static_cast<std::uint64_t>(entry.id), &entry);
  // An id no longer shown, or shown for another mount (ids are reused), is a mount gone.
  std::vector<std::uint64_t> gone;
  for (const auto id : space.mountIds) {
    const auto shown = now.find(id);
    const auto& known = mounts_.at(id);
    if (shown == now.end() || known.device != shown->second->device ||
        known.point != shown->second->point)
      gone.push_back(id);
  }
  for (const auto id : gone) forget(id);
  for (const auto& entry : entries) {
    const auto id = static_cast<std::uint64_t>(entry.id);
    if (!mounts_.contains(id))
      record(space, id, MountFacts{id, entry.device, entry.type, entry.point});
  }
  return true;
}

std::uint64_t MountWatch::mountsHandledOnThisThread() { return mountsHandledHere; }

void MountWatch::record(Namespace& space, std::uint64_t id, std::optional<MountFacts> facts) {
  if (mounts_.contains(id)) return;
  ++mountsHandledHere;
  ++space.mounts;
  space.mountIds.insert(id);
  if (space.process == 0) ownChanged_ = true;
  // Past its bound a namespace is let go: what it holds beyond is only counted.
  const bool past = space.bounded() && space.mounts > bounds_.mountsPerNamespace;
  if (!facts && !past) facts = statMount(space.process == 0 ? 0 : space.id, id);
  const bool counted = !past && facts && isLocalFileSystem(facts->type) && counts(facts->point);
  mounts_[id] =
      Mount{space.id, facts ? facts->device : 0, counted, facts ? facts->point : std::string()};
  if (!counted) return;
  if (source_ == Source::Reports) forgetIfEnded(facts->device);
  devices_[facts->device].mounts.insert(id);
  reach(space, id);
}

void MountWatch::forgetIfEnded(dev_t device) {
  const auto found = devices_.find(device);
  if (found == devices_.end()) return;
  // A device is one file system's at a time: while a mount recorded on it is still there (its id
  // is never another's), so is the file system it shows.
  for (const auto id : found->second.mounts) {
    const auto space = namespaces_.find(mounts_.at(id).space);
    if (space != namespaces_.end() && statMount(space->second.process == 0 ? 0 : space->first, id))
      return;
  }
  // Every one has gone, whatever has not been reported yet: the file system has ended, and the
  // mount being recorded shows another on its device.
  for (const auto id : std::vector(found->second.mounts.begin(), found->second.mounts.end()))
    forget(id);
}

void MountWatch::reach(Namespace& space, std::uint64_t id) {
  const auto& mount = mounts_.at(id);
  auto& device = devices_[mount.device];
  if (device.reached) return;
  // With reports, a file system watched already needs nothing of its mounts.
  if (source_ == Source::Reports && findings_.watched(mount.device)) {
    device.reached = true;
    return;
  }
  // The first mount of a file system that can be reached: a folder of it, to be told of its
  // end and to watch it when it is new.
  const auto folder = openMount(space, id, mount.device, mount.point);
  if (!folder) return;
  device.reached = true;
  guard(mount.device, folder.get());
  if (findings_.watched(mount.device)) return;
  findings_.mounted(
      FoundMount{folder.get(), mount.point, space.process, mount.point, space.id, space.inode});
}

UniqueFd MountWatch::openMount(Namespace& space, std::uint64_t id, dev_t device,
                               const std::string& point) {
  // Only if it is that very mount (another mounted over it, or a link on the way, shows another).
  const auto isIt = [&](int found) {
    if (source_ == Source::Reports) return uniqueMountIdOf(found) == id;
    const auto shown = tableMountIdOf(found);
    return (!shown || *shown == id) && liesOnDevice(found, device);
  };
  if (space.process == 0) return openMountFolder(AT_FDCWD, 0, point, isIt);
  const auto root = rootOf(space);
  if (!root) return {};
  return openMountFolder(root.get(), space.process, point, isIt);
}

void MountWatch::guard(dev_t device, int folder) {
  if (!unmounts_) return;
  // Each report costs one of root's inotify watches, which the system's services share.
  if (guarded_.size() >= kMostGuarded) {
    if (!toldUnguarded_)
      log().error(
          "The end of more than {} mounted file systems cannot be told: one mounted later on the "
          "device of one that ended may go unwatched",
          kMostGuarded);
    toldUnguarded_ = true;
    return;
  }
  // Its end is told whatever is asked for (IN_UNMOUNT); a file system's root is never removed.
  const int watch =
      ::inotify_add_watch(unmounts_.get(), ("/proc/self/fd/" + std::to_string(folder)).c_str(),
                          IN_DELETE_SELF | IN_ONLYDIR);
  if (watch < 0) {
    if (!toldUnguarded_)
      log().error(
          "The end of a mounted file system cannot be told ({}): one mounted later on the "
          "device of one that ended may go unwatched",
          std::strerror(errno));
    toldUnguarded_ = true;
    return;
  }
  guarded_[watch] = device;
  devices_[device].guard = watch;
}

void MountWatch::forget(std::uint64_t id) {
  const auto found = mounts_.find(id);
  if (found == mounts_.end()) return;
  ++mountsHandledHere;
  const auto mount = std::move(found->second);
  mounts_.erase(found);
  if (const auto space = namespaces_.find(mount.space); space != namespaces_.end()) {
    if (space->second.mounts > 0) --space->second.mounts;
    space->second.mountIds.erase(id);
    if (space->second.process == 0) ownChanged_ = true;
  }
  if (!mount.counted) return;
  const auto device = devices_.find(mount.device);
  if (device == devices_.end()) return;
  device->second.mounts.erase(id);
  if (!device->second.mounts.empty()) return;
  if (device->second.guard >= 0) {
    guarded_.erase(device->second.guard);
    ::inotify_rm_watch(unmounts_.get(), device->second.guard);
  }
  devices_.erase(device);
  findings_.unmounted(mount.device);
}

void MountWatch::drop(std::uint64_t id, bool unmark) {
  const auto found = namespaces_.find(id);
  if (found == namespaces_.end() || found->second.process == 0) return;
  auto& space = found->second;
  if (space.table) {
    ::epoll_ctl(ready_.get(), EPOLL_CTL_DEL, space.table.get(), nullptr);
    space.table.reset();
  } else if (unmark && locate(space)) {
    // Its reports would wake this watch for nothing: the mark goes, where a process there still
    // opens the namespace (otherwise it goes with the namespace).
    UniqueFd opened(::open(namespaceFileOf(space.process).c_str(), O_RDONLY | O_CLOEXEC));
    if (opened && mountNamespaceKey(opened.get()) == id) mark(opened.get(), false);
  }
  for (const auto mountId : std::vector(space.mountIds.begin(), space.mountIds.end()))
    forget(mountId);
  namespaces_.erase(found);
  setFollowed();
}

void MountWatch::checkNamespaces() {
  lastChecked_ = std::chrono::steady_clock::now();
  if (source_ != Source::Tables) return;
  std::vector<std::uint64_t> gone;
  for (auto& [id, space] : namespaces_) {
    if (space.process != 0 && !locate(space)) gone.push_back(id);
  }
  for (const auto id : gone) drop(id, false);
  tellOwnChanges();
}

bool MountWatch::locate(Namespace& space) {
  if (isInNamespace(space.process, space.id, space.inode)) return true;
  // The process last seen there is gone or has left: any other process there will do.
  const auto other = processInNamespace(space.id, space.inode, space.process);
  if (other == 0) return false;
  space.process = other;
  return true;
}

UniqueFd MountWatch::rootOf(Namespace& space) {
  for (int attempt = 0; attempt < 2 && locate(space); ++attempt) {
    UniqueFd root(::open(("/proc/" + std::to_string(space.process) + "/root").c_str(),
                         O_PATH | O_DIRECTORY | O_CLOEXEC));
    // Checked after the open: the pid is still that namespace's, so the root opened was too.
    if (root && isInNamespace(space.process, space.id, space.inode)) return root;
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
