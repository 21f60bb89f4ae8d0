/*
 * Asks the kernel which mounts a namespace holds and what each one is, through ioctls on a
 * namespace descriptor, two raw system calls and statx. The usual path is to get a namespace's id,
 * page through its mount ids with listMounts, then pass an id to statMount for its device, type
 * and place. Nothing is kept between calls and nothing is logged: a failure comes back as an empty
 * optional, an error number, false or 0, and the caller decides what it means.
 */
#include "platform/endpointsecurity/linux/MountTables.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/io/UniqueFd.h"

namespace platform::es {
namespace {

// This system's headers predate the calls (Linux 6.8 on): their numbers and structures.
constexpr long kStatMount = 457;
constexpr long kListMount = 458;
constexpr std::uint64_t kRootMount = ~std::uint64_t{0};  // LSMT_ROOT: the whole namespace
constexpr std::uint64_t kWantDevice = 0x01;              // STATMOUNT_SB_BASIC
constexpr std::uint64_t kWantPoint = 0x10;               // STATMOUNT_MNT_POINT
constexpr std::uint64_t kWantType = 0x20;                // STATMOUNT_FS_TYPE
constexpr unsigned kNsIoctl = 0xb7;                      // NSIO
constexpr unsigned long kNamespaceId = _IOR(kNsIoctl, 0x5, std::uint64_t);  // NS_GET_MNTNS_ID
constexpr unsigned long kUserNamespace = _IO(kNsIoctl, 0x1);                // NS_GET_USERNS
constexpr unsigned long kOwnerUid = _IO(kNsIoctl, 0x4);                     // NS_GET_OWNER_UID

// Both calls read this one request, but `param` differs: listmount takes the id to list after,
// statmount the mask of fields wanted.
struct MountRequest {
  std::uint32_t size = sizeof(MountRequest);
  std::uint32_t spare = 0;
  std::uint64_t mountId = 0;
  std::uint64_t param = 0;
  std::uint64_t namespaceId = 0;
};

// The fixed part of statmount's answer, up to the fields read here; the strings follow it.
struct MountAnswer {
  std::uint32_t size;
  std::uint32_t options;
  std::uint64_t mask;
  std::uint32_t deviceMajor;
  std::uint32_t deviceMinor;
  std::uint64_t magic;
  std::uint32_t flags;
  std::uint32_t type;  // offset of its string
  std::uint64_t id;
  std::uint64_t parent;
  std::uint32_t oldId;
  std::uint32_t oldParent;
  std::uint64_t attributes;
  std::uint64_t propagation;
  std::uint64_t peerGroup;
  std::uint64_t master;
  std::uint64_t propagateFrom;
  std::uint32_t root;
  std::uint32_t point;  // offset of its string
  // The fields above take 112 bytes and these 400 more, so the structure ends at 512, where the
  // strings begin.
  std::uint64_t spare[50];
};
constexpr std::size_t kStringsAt = 512;  // sizeof(struct statmount)

}  // namespace

std::optional<std::uint64_t> mountNamespaceId(int namespaceFd) {
  std::uint64_t id = 0;
  if (::ioctl(namespaceFd, kNamespaceId, &id) != 0 || id == 0) return std::nullopt;
  return id;
}

std::optional<uid_t> mountNamespaceOwner(int namespaceFd) {
  UniqueFd users(::ioctl(namespaceFd, kUserNamespace));
  uid_t owner = 0;
  if (!users || ::ioctl(users.get(), kOwnerUid, &owner) != 0) return std::nullopt;
  return owner;
}

std::optional<std::uint64_t> mountNamespaceKey(int namespaceFd) {
  // Callers get a bare number either way, so keys are only good for comparing with other keys.
  if (const auto id = mountNamespaceId(namespaceFd)) return id;
  struct stat status {};
  if (::fstat(namespaceFd, &status) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_ino);
}

bool isInNamespace(pid_t pid, std::uint64_t key, ino_t inode) {
  const auto file = "/proc/" + std::to_string(pid) + "/ns/mnt";
  struct stat status {};
  // Equal inodes prove little, as the number may have been given to a newer namespace, so the key
  // is still compared below.
  if (pid <= 0 || ::stat(file.c_str(), &status) != 0 || status.st_ino != inode) return false;
  UniqueFd space(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  // An empty optional equals no key, so a namespace whose key cannot be read counts as a different
  // one.
  return space && mountNamespaceKey(space.get()) == key;
}

pid_t processInNamespace(std::uint64_t key, ino_t inode, pid_t other) {
  std::unique_ptr<DIR, int (*)(DIR*)> processes(::opendir("/proc"), ::closedir);
  if (!processes) return 0;
  while (const auto* entry = ::readdir(processes.get())) {
    char* end = nullptr;
    const auto pid = static_cast<pid_t>(std::strtol(entry->d_name, &end, 10));
    // "1234" parses whole and passes; "self" gives 0 and "12ab" stops before its end, so both are
    // skipped.
    if (pid > 0 && *end == '\0' && pid != other && isInNamespace(pid, key, inode)) return pid;
  }
  return 0;
}

std::expected<std::vector<std::uint64_t>, int> listMounts(std::uint64_t ns, std::uint64_t after,
                                                          std::size_t most) {
  MountRequest request;
  request.mountId = kRootMount;
  request.param = after;
  request.namespaceId = ns;
  std::vector<std::uint64_t> ids(most);
  const long count = ::syscall(kListMount, &request, ids.data(), ids.size(), 0);
  if (count < 0) return std::unexpected(errno);
  // The vector was made `most` long to give the kernel room; fewer ids than that left in it means
  // the table's end was reached.
  ids.resize(static_cast<std::size_t>(count));
  return ids;
}

std::optional<MountFacts> statMount(std::uint64_t ns, std::uint64_t id) {
  MountRequest request;
  request.mountId = id;
  request.param = kWantDevice | kWantPoint | kWantType;
  request.namespaceId = ns;
  // Paths are at most PATH_MAX; the answer grows only for strings not asked for.
  alignas(MountAnswer) char answer[kStringsAt + 2 * 4096 + 256];
  if (::syscall(kStatMount, &request, answer, sizeof answer, 0) != 0) return std::nullopt;
  MountAnswer fields;
  std::memcpy(&fields, answer, sizeof fields);
  const auto wanted = kWantDevice | kWantPoint | kWantType;
  // The mask tells which fields the kernel filled in. Both offsets must fall inside the size it
  // reports, or the subtraction in `text` would wrap around.
  if ((fields.mask & wanted) != wanted || fields.size > sizeof answer ||
      kStringsAt + fields.type >= fields.size || kStringsAt + fields.point >= fields.size)
    return std::nullopt;
  const auto text = [&](std::uint32_t at) {
    const char* start = answer + kStringsAt + at;
    // With a size of 600 and an offset of 5, at most 600 - 512 - 5 = 83 bytes are searched for the
    // terminator.
    return std::string(start, ::strnlen(start, fields.size - kStringsAt - at));
  };
  return MountFacts{id, makedev(fields.deviceMajor, fields.deviceMinor), text(fields.type),
                    text(fields.point)};
}

namespace {

// `kind` is both the question and the bit checked in the answer: a kernel that doesn't know it can
// succeed and leave the bit unset. Either kind of id arrives in the same field.
std::optional<std::uint64_t> mountIdOf(int fd, unsigned kind) {
  struct statx status {};
  // Asked of the kernel's own records only: the file system itself may be a user's server.
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, kind, &status) != 0 ||
      !(status.stx_mask & kind))
    return std::nullopt;
  return status.stx_mnt_id;
}

}  // namespace

std::optional<std::uint64_t> uniqueMountIdOf(int fd) { return mountIdOf(fd, kStatxUniqueMountId); }

std::optional<bool> isMountOfOwnNamespace(std::uint64_t id) {
  // Nothing is asked of the mount: the kernel looks its id up in this namespace alone.
  MountRequest request;
  request.mountId = id;
  // With no strings asked for, the fixed part alone is enough room.
  alignas(MountAnswer) char answer[kStringsAt];
  if (::syscall(kStatMount, &request, answer, sizeof answer, 0) == 0) return true;
  // Only this error is a clear no; any other, such as a refused or unknown call, leaves the
  // question open.
  if (errno == ENOENT) return false;
  return std::nullopt;
}

std::optional<std::uint64_t> tableMountIdOf(int fd) { return mountIdOf(fd, STATX_MNT_ID); }

}  // namespace platform::es
