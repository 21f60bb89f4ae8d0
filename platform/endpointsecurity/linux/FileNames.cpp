#include "platform/endpointsecurity/linux/FileNames.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/endpointsecurity/linux/LocalMounts.h"
#include "platform/endpointsecurity/linux/MountFolder.h"
#include "platform/endpointsecurity/linux/MountTables.h"
#include "platform/log/Logger.h"

namespace platform::es {
namespace {

constexpr std::string_view kDeleted = " (deleted)";

// The file systems whose moves stamp the moved file's change time: ext2/3/4, XFS, Btrfs, F2FS,
// tmpfs (their magic numbers).
constexpr std::uint64_t kStampingMoves[] = {0xef53, 0x58465342, 0x9123683e, 0xf2f52010, 0x01021994};

const Logger& namesLog() {
  static const Logger logger("com.velmora.qel", "endpointsecurity");
  return logger;
}

FileNames::FileSystemId fileSystemKey(const void* fsid) {
  int value[2];
  std::memcpy(value, fsid, sizeof value);
  return {value[0], value[1]};
}

// The mount statx shows for a file: by its id never given again where the kernel tells it.
std::optional<FileNames::Mount> mountShown(const struct statx& status) {
  if (status.stx_mask & kStatxUniqueMountId) return FileNames::Mount{status.stx_mnt_id, true};
  if (status.stx_mask & STATX_MNT_ID) return FileNames::Mount{status.stx_mnt_id, false};
  return std::nullopt;
}

std::optional<FileNames::Mount> mountOf(int fd) {
  struct statx status {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID | kStatxUniqueMountId, &status) != 0)
    return std::nullopt;
  return mountShown(status);
}

// The path of descriptor `fd` as its link in `folder` (a descriptor of /proc/self/fd, or
// AT_FDCWD with the whole link's path) shows it.
DescriptorPath linkedPath(int folder, const std::string& link) {
  char target[PATH_MAX + 1];
  const auto length = ::readlinkat(folder, link.c_str(), target, sizeof target);
  // A path the kernel cannot show (ENAMETOOLONG) is as cut as one that fills the buffer.
  if (length < 0) return {{}, true};
  if (static_cast<std::size_t>(length) >= sizeof target - 1)
    return {std::string(target, sizeof target - 1), true};
  return {std::string(target, static_cast<std::size_t>(length)), false};
}

}  // namespace

DescriptorPath pathOfDescriptor(int fd) {
  return linkedPath(AT_FDCWD, "/proc/self/fd/" + std::to_string(fd));
}

FileNames::FileNames()
    : ownDescriptors_(::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC)),
      ownTable_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {
  refreshOwnMounts();
}

DescriptorPath FileNames::pathOf(int fd) const {
  if (!ownDescriptors_) return pathOfDescriptor(fd);
  return linkedPath(ownDescriptors_.get(), std::to_string(fd));
}

bool FileNames::statusOf(int fd, struct stat& status, std::optional<Mount>& mount) {
  constexpr unsigned kWanted = STATX_BASIC_STATS | STATX_MNT_ID | kStatxUniqueMountId;
  struct statx found {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, kWanted, &found) != 0) {
    mount.reset();
    return ::fstat(fd, &status) == 0;
  }
  // Every field fstat fills, as it fills them: what is decided and kept by file version reads
  // the same either way.
  status = {};
  status.st_dev = makedev(found.stx_dev_major, found.stx_dev_minor);
  status.st_ino = found.stx_ino;
  status.st_mode = found.stx_mode;
  status.st_nlink = found.stx_nlink;
  status.st_uid = found.stx_uid;
  status.st_gid = found.stx_gid;
  status.st_rdev = makedev(found.stx_rdev_major, found.stx_rdev_minor);
  status.st_size = static_cast<off_t>(found.stx_size);
  status.st_blksize = static_cast<blksize_t>(found.stx_blksize);
  status.st_blocks = static_cast<blkcnt_t>(found.stx_blocks);
  status.st_atim = {found.stx_atime.tv_sec, found.stx_atime.tv_nsec};
  status.st_mtim = {found.stx_mtime.tv_sec, found.stx_mtime.tv_nsec};
  status.st_ctim = {found.stx_ctime.tv_sec, found.stx_ctime.tv_nsec};
  mount = mountShown(found);
  return true;
}

FileNames::Name FileNames::nameOf(int fd, const struct stat& status, DescriptorPath seen) const {
  if (seen.truncated) return {Name::Kind::Truncated, std::move(seen.path)};
  return nameOf(fd, status, std::move(seen), mountOf(fd));
}

bool FileNames::throughOwnMount(int fd, const std::optional<Mount>& mount) const {
  // The kernel tells it of the mount itself, as it is now: a table read before may be behind
  // what was mounted and unmounted since.
  if (mount && mount->unique) {
    if (const auto own = isMountOfOwnNamespace(mount->id)) return *own;
  }
  // Else the table, as it is since the last mount or unmount here: the mount that holds the
  // file was made before this look, so a mount of this namespace that had its id was gone
  // before it too. A table whose last read failed is as changed: the kernel tells a change
  // once, and the ids read before may since be another namespace's.
  {
    std::lock_guard reading(tableMutex_);
    const bool behind = ownTableChanged() || tableUnread_;
    if (behind && !refreshOwnMountsLocked()) return false;
  }
  const auto shown = mount && !mount->unique ? std::optional(mount->id) : tableMountIdOf(fd);
  std::lock_guard lock(mutex_);
  return shown && ownMounts_.contains(static_cast<int>(*shown));
}

bool FileNames::ownTableChanged() const {
  if (!ownTable_) return true;
  pollfd table{ownTable_.get(), POLLPRI, 0};
  return ::poll(&table, 1, 0) != 0 && (table.revents & (POLLPRI | POLLERR | POLLNVAL)) != 0;
}

FileNames::Name FileNames::nameOf(int fd, const struct stat& status, DescriptorPath seen,
                                  std::optional<Mount> mount) const {
  if (seen.truncated) return {Name::Kind::Truncated, std::move(seen.path)};
  if (!throughOwnMount(fd, mount)) return nameByHandle(fd, status, std::move(seen.path));
  Name name{Name::Kind::Named, std::move(seen.path), true};
  if (!name.path.ends_with(kDeleted)) return name;
  const auto without = name.path.substr(0, name.path.size() - kDeleted.size());
  if (status.st_nlink == 0)
    name.path = without;
  else
    name.alsoNamed = without;
  return name;
}

FileNames::Name FileNames::nameByHandle(int fd, const struct stat& status, std::string seen) const {
  const Name unnamed{Name::Kind::Unnamed, std::move(seen)};
  if (status.st_nlink == 0) return unnamed;
  struct statfs volume {};
  if (::fstatfs(fd, &volume) != 0) return unnamed;
  // MAX_HANDLE_SZ: every file system's handles fit.
  std::vector<std::uint64_t> storage((sizeof(file_handle) + 128) / sizeof(std::uint64_t) + 1);
  auto* handle = reinterpret_cast<file_handle*>(storage.data());
  handle->handle_bytes = 128;
  int mountId = 0;
  if (::name_to_handle_at(fd, "", handle, &mountId, AT_EMPTY_PATH) != 0) return unnamed;
  const auto path =
      pathOfHandleIfTold(&volume.f_fsid, handle, sizeof(file_handle) + handle->handle_bytes);
  if (!path) return {Name::Kind::Truncated, unnamed.path};
  if (path->empty()) return unnamed;
  if (path->size() >= PATH_MAX) return {Name::Kind::Truncated, *path};
  struct stat here {};
  if (::stat(path->c_str(), &here) != 0 || here.st_dev != status.st_dev ||
      here.st_ino != status.st_ino)
    return unnamed;
  return {Name::Kind::Named, *path};
}

std::optional<FileNames::FileSystemId> FileNames::fileSystemOf(int fd) {
  struct statfs volume {};
  if (fd < 0 || ::fstatfs(fd, &volume) != 0) return std::nullopt;
  return fileSystemKey(&volume.f_fsid);
}

bool FileNames::addFileSystem(int folder, std::string shown, Elsewhere elsewhere) {
  const auto id = fileSystemOf(folder);
  struct stat status {};
  struct statfs volume {};
  if (!id || ::fstat(folder, &status) != 0 || ::fstatfs(folder, &volume) != 0) return false;
  const bool stamps =
      std::find(std::begin(kStampingMoves), std::end(kStampingMoves),
                static_cast<std::uint64_t>(volume.f_type)) != std::end(kStampingMoves);
  std::lock_guard lock(mutex_);
  const auto found = fileSystems_.find(status.st_dev);
  if (found != fileSystems_.end()) {
    if (found->second.folder.id == *id) return false;
    forgetLocked(status.st_dev);
  }
  const bool other = elsewhere.process > 0;
  fileSystems_.emplace(
      status.st_dev,
      Watched{Folder{std::move(shown), status.st_dev, *id, stamps, other}, std::move(elsewhere)});
  devicesById_.emplace(*id, status.st_dev);
  return true;
}

void FileNames::forget(dev_t device) {
  std::lock_guard lock(mutex_);
  forgetLocked(device);
}

void FileNames::forgetLocked(dev_t device) {
  const auto found = fileSystems_.find(device);
  if (found == fileSystems_.end()) return;
  const auto [first, last] = devicesById_.equal_range(found->second.folder.id);
  for (auto entry = first; entry != last; ++entry) {
    if (entry->second == device) {
      devicesById_.erase(entry);
      break;
    }
  }
  fileSystems_.erase(found);
}

bool FileNames::watches(dev_t device) const {
  std::lock_guard lock(mutex_);
  return fileSystems_.contains(device);
}

bool FileNames::stampsMoves(dev_t device) const {
  std::lock_guard lock(mutex_);
  const auto found = fileSystems_.find(device);
  return found != fileSystems_.end() && found->second.folder.stampsMoves;
}

std::vector<FileNames::Folder> FileNames::fileSystems() const {
  std::lock_guard lock(mutex_);
  std::vector<Folder> folders;
  for (const auto& [device, watched] : fileSystems_) folders.push_back(watched.folder);
  return folders;
}

UniqueFd FileNames::reach(const Folder& folder) const {
  Watched watched;
  {
    std::lock_guard lock(mutex_);
    const auto found = fileSystems_.find(folder.device);
    if (found == fileSystems_.end() || found->second.folder.id != folder.id) return {};
    watched = found->second;
  }
  return reach(watched);
}

UniqueFd FileNames::reach(const Watched& watched) const {
  const auto device = watched.folder.device;
  const auto isIt = [&](int found) { return liesOnDevice(found, device); };
  // Checked again once open: the device may be another file system's by now.
  const auto checked = [&](UniqueFd folder) {
    return folder && fileSystemOf(folder.get()) == watched.folder.id ? std::move(folder)
                                                                     : UniqueFd();
  };
  std::vector<std::string> points;
  {
    std::lock_guard lock(mutex_);
    if (const auto own = ownPoints_.find(device); own != ownPoints_.end()) points = own->second;
  }
  for (const auto& point : points) {
    if (auto folder = checked(openMountFolder(AT_FDCWD, 0, point, isIt))) return folder;
  }
  const auto& elsewhere = watched.elsewhere;
  if (elsewhere.process <= 0) return {};
  auto process = elsewhere.process;
  if (!isInNamespace(process, elsewhere.space, elsewhere.inode)) {
    process = processInNamespace(elsewhere.space, elsewhere.inode, process);
    if (process == 0) return {};
    std::lock_guard lock(mutex_);
    if (const auto found = fileSystems_.find(device); found != fileSystems_.end())
      found->second.elsewhere.process = process;
  }
  UniqueFd root(::open(("/proc/" + std::to_string(process) + "/root").c_str(),
                       O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Asked again once open: the pid is still that namespace's, so the root opened was too.
  if (!root || !isInNamespace(process, elsewhere.space, elsewhere.inode)) return {};
  return checked(openMountFolder(root.get(), process, elsewhere.point, isIt));
}

std::string FileNames::pathOfHandle(const void* fsid, const void* handle,
                                    std::size_t length) const {
  return pathOfHandleIfTold(fsid, handle, length).value_or(std::string());
}

std::optional<std::string> FileNames::pathOfHandleIfTold(const void* fsid, const void* handle,
                                                         std::size_t length) const {
  // A step that failed for want of a descriptor or memory tells nothing of where the file is.
  bool starved = false;
  const auto noteFailure = [&] {
    starved = starved || errno == EMFILE || errno == ENFILE || errno == ENOMEM;
  };
  std::vector<Watched> candidates;
  {
    std::lock_guard lock(mutex_);
    const auto [first, last] = devicesById_.equal_range(fileSystemKey(fsid));
    for (auto entry = first; entry != last; ++entry)
      candidates.push_back(fileSystems_.at(entry->second));
  }
  // open_by_handle_at wants an aligned, writable handle.
  std::vector<std::uint64_t> storage((length + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  for (const auto& candidate : candidates) {
    errno = 0;
    const auto folder = reach(candidate);
    if (!folder) {
      noteFailure();
      continue;
    }
    std::memcpy(storage.data(), handle, length);
    UniqueFd opened(::open_by_handle_at(
        folder.get(), reinterpret_cast<file_handle*>(storage.data()), O_PATH | O_CLOEXEC));
    if (!opened) {
      noteFailure();
      continue;
    }
    const auto path = pathOf(opened.get());
    return path.truncated ? std::string() : path.path;
  }
  if (starved) return std::nullopt;
  return std::string();
}

void FileNames::refreshOwnMounts() {
  std::lock_guard reading(tableMutex_);
  refreshOwnMountsLocked();
}

bool FileNames::refreshOwnMountsLocked() const {
  // What changed until now is in what is read next.
  ownTableChanged();
  const auto table = ownTable_ ? readHeldMountTable(ownTable_.get()) : readMountTable();
  if (!table) {
    const int error = errno;
    std::lock_guard lock(mutex_);
    if (!std::exchange(tableUnread_, true))
      namesLog().error(
          "This namespace's mount table cannot be read ({}): files are named through the mounts "
          "it showed before",
          std::strerror(error));
    return false;
  }
  std::set<int> own;
  std::map<dev_t, std::vector<std::string>> points;
  for (const auto& mount : *table) {
    own.insert(mount.id);
    if (!isLocalFileSystem(mount.type)) continue;
    // A mount of the whole file system reaches every file a handle may name.
    auto& ofDevice = points[mount.device];
    ofDevice.insert(mount.root == "/" ? ofDevice.begin() : ofDevice.end(), mount.point);
  }
  std::lock_guard lock(mutex_);
  tableUnread_ = false;
  ownMounts_ = std::move(own);
  ownPoints_ = std::move(points);
  return true;
}

}  // namespace platform::es
