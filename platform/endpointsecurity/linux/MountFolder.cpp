#include "platform/endpointsecurity/linux/MountFolder.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <unordered_map>

#include "platform/endpointsecurity/linux/LocalMounts.h"

namespace platform::es {
namespace {

// A lookup through memory alone fails when a mount or a rename happens meanwhile anywhere
// (which a user can keep doing): it is tried this often before each folder is looked up alone.
constexpr int kCachedLookupAttempts = 3;
constexpr std::uint64_t kNoLinks = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

int openAt(int at, const char* path, std::uint64_t resolve) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, at, path, &how, sizeof how));
}

// `point` below `root` through what the kernel holds in memory alone; -1 with errno EAGAIN
// when something had to be looked up anew.
int lookUpCached(int root, const std::string& point) {
  const bool relative = root != AT_FDCWD;
  const char* path = relative ? point.c_str() + point.find_first_not_of('/') : point.c_str();
  if (relative && *path == '\0') path = ".";
  const std::uint64_t resolve = kNoLinks | RESOLVE_CACHED | (relative ? RESOLVE_IN_ROOT : 0);
  int fd = -1;
  for (int attempt = 0; attempt < kCachedLookupAttempts && fd < 0; ++attempt) {
    fd = openAt(root, path, resolve);
    // A kernel before 5.12 cannot look up through memory alone: each folder is, below.
    if (fd < 0 && errno == EINVAL) errno = EAGAIN;
    if (fd < 0 && errno != EAGAIN) break;
  }
  return fd;
}

// The mount id (as mount tables show it) of the folder open at `fd`, asked of the kernel alone.
std::optional<int> tableMountId(int fd) {
  struct statx status {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &status) != 0 ||
      !(status.stx_mask & STATX_MNT_ID))
    return std::nullopt;
  return static_cast<int>(status.stx_mnt_id);
}

// `point` below `root` one folder at a time, each looked up only once the mount it lies on is
// known, from the mount table of `seenBy` (0: this process), to be no served file system: a
// lookup there would ask its server. A mount the table does not show (made since) stops it.
int lookUpFolderByFolder(int root, pid_t seenBy, const std::string& point) {
  std::unordered_map<int, std::string> types;
  for (const auto& mount : mountTableOf(seenBy)) types.emplace(mount.id, mount.type);
  UniqueFd at(root == AT_FDCWD ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) : ::dup(root));
  std::string_view rest(point);
  while (at) {
    rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of('/')));
    if (rest.empty()) return at.release();
    const auto name = std::string(rest.substr(0, rest.find('/')));
    rest.remove_prefix(name.size());
    if (name == "..") return -1;
    if (name == ".") continue;
    const auto mount = tableMountId(at.get());
    const auto type = mount ? types.find(*mount) : types.end();
    if (type == types.end() || isServedFileSystem(type->second)) return -1;
    at.reset(openAt(at.get(), name.c_str(), kNoLinks | RESOLVE_BENEATH));
  }
  return -1;
}

}  // namespace

UniqueFd openMountFolder(int root, pid_t seenBy, const std::string& point,
                         const std::function<bool(int found)>& isWanted) {
  if (point.empty() || point.front() != '/') return {};
  UniqueFd found(lookUpCached(root, point));
  if (!found && errno == EAGAIN) found.reset(lookUpFolderByFolder(root, seenBy, point));
  if (!found || !isWanted(found.get())) return {};
  // Only now is the file system asked anything: opening a folder is what decoding handles needs.
  return UniqueFd(::openat(found.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool liesOnDevice(int fd, dev_t device) {
  struct statx status {};
  return ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &status) == 0 &&
         makedev(status.stx_dev_major, status.stx_dev_minor) == device;
}

}  // namespace platform::es
