#include "platform/endpointsecurity/linux/MountWatch.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/endpointsecurity/linux/LocalMounts.h"
#include "platform/log/Logger.h"

namespace platform::es {
namespace {

// Mount reports, from the kernel's fanotify interface (6.14 on); this system's headers predate
// them.
constexpr unsigned kReportMounts = 0x00004000;        // FAN_REPORT_MNT
constexpr unsigned kMarkMountNamespace = 0x00000110;  // FAN_MARK_MNTNS
constexpr std::uint64_t kMountAttached = 0x01000000;  // FAN_MNT_ATTACH
constexpr std::uint64_t kMountDetached = 0x02000000;  // FAN_MNT_DETACH
// Namespaces followed at most: each costs a mark, and a user can make them by the thousand.
constexpr std::size_t kMostNamespaces = 1024;

const Logger& log() {
  static const Logger logger("com.velmora.qel", "endpointsecurity");
  return logger;
}

std::string namespaceOf(pid_t pid) {
  return pid == 0 ? "/proc/self/ns/mnt" : "/proc/" + std::to_string(pid) + "/ns/mnt";
}

std::optional<ino_t> namespaceInode(pid_t pid) {
  struct stat status {};
  if (::stat(namespaceOf(pid).c_str(), &status) != 0) return std::nullopt;
  return status.st_ino;
}

}  // namespace

MountWatch::MountWatch(std::vector<std::string> roots)
    : roots_(std::move(roots)),
      group_(::fanotify_init(FAN_CLASS_NOTIF | kReportMounts | FAN_CLOEXEC | FAN_NONBLOCK,
                             O_RDONLY | O_CLOEXEC)) {
  if (!group_)
    log().notice("Mounts made after the start are not watched: the kernel reports none ({})",
                 std::strerror(errno));
}

bool MountWatch::mark(int namespaceFd) {
  return ::fanotify_mark(group_.get(), FAN_MARK_ADD | kMarkMountNamespace,
                         kMountAttached | kMountDetached, namespaceFd, nullptr) == 0;
}

void MountWatch::followOwn() {
  if (!group_) return;
  const auto inode = namespaceInode(0);
  UniqueFd space(::open(namespaceOf(0).c_str(), O_RDONLY | O_CLOEXEC));
  if (!inode || !space || !mark(space.get())) {
    log().error("Mounts of this namespace are not followed: {}", std::strerror(errno));
    return;
  }
  followed_[*inode] = 0;
}

bool MountWatch::follow(pid_t pid) {
  if (!group_) return false;
  const auto inode = namespaceInode(pid);
  if (!inode) return false;
  if (const auto known = followed_.find(*inode); known != followed_.end()) {
    if (known->second != 0) known->second = pid;
    return false;
  }
  if (followed_.size() >= kMostNamespaces) {
    std::erase_if(followed_, [](const auto& entry) {
      return entry.second != 0 && namespaceInode(entry.second) != entry.first;
    });
    if (followed_.size() >= kMostNamespaces) {
      if (!full_)
        log().error("More than {} mount namespaces: new ones are not followed", kMostNamespaces);
      full_ = true;
      return false;
    }
  }
  UniqueFd space(::open(namespaceOf(pid).c_str(), O_RDONLY | O_CLOEXEC));
  // The pid may have moved on meanwhile: the namespace opened must be the one looked at.
  struct stat opened {};
  if (!space || ::fstat(space.get(), &opened) != 0 || opened.st_ino != *inode || !mark(space.get()))
    return false;
  followed_[*inode] = pid;
  return true;
}

void MountWatch::drain() {
  alignas(fanotify_event_metadata) char buffer[4096];
  while (::read(group_.get(), buffer, sizeof buffer) > 0) {
  }
}

bool MountWatch::counts(const std::string& point) const {
  if (roots_.empty()) return true;
  for (const auto& root : roots_) {
    if (point == root ||
        (point.starts_with(root) && (root.ends_with('/') || point[root.size()] == '/')))
      return true;
  }
  return false;
}

std::optional<MountWatch::Scan> MountWatch::mountedNow(const std::set<dev_t>& known) {
  Scan scan;
  for (auto entry = followed_.begin(); entry != followed_.end();) {
    const auto [inode, pid] = *entry;
    // A process that left the namespace (or ended) no longer shows it.
    if (pid != 0 && namespaceInode(pid) != inode) {
      entry = followed_.erase(entry);
      continue;
    }
    ++entry;
    const auto table = mountTableOf(pid);
    if (table.empty()) {
      if (pid == 0) return std::nullopt;
      continue;
    }
    // Another namespace's mount points are opened through the root its process sees.
    UniqueFd root(pid == 0 ? -1
                           : ::open(("/proc/" + std::to_string(pid) + "/root").c_str(),
                                    O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const auto& mount : table) {
      if (!isLocalFileSystem(mount.type) || !counts(mount.point)) continue;
      scan.present.insert(mount.device);
      if (known.contains(mount.device)) continue;
      constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
      UniqueFd folder(
          pid == 0 ? ::open(mount.point.c_str(), kFlags)
          : root ? ::openat(root.get(), mount.point == "/" ? "." : mount.point.c_str() + 1, kFlags)
                 : -1);
      if (folder) scan.added.push_back({std::move(folder), mount.point});
    }
  }
  return scan;
}

}  // namespace platform::es
