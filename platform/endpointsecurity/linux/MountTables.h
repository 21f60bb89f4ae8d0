#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace platform::es {

// The kernel's mount tables by a namespace's identity rather than a process's (listmount and
// statmount, Linux 6.8 on; other namespaces than this one's, 6.11 on): reading one needs no
// process in it and does not keep it alive.

// A mount namespace's id: never given to another namespace while the system runs (its inode
// number is). Nothing when the kernel cannot tell it.
std::optional<std::uint64_t> mountNamespaceId(int namespaceFd);
// The uid that made the user namespace owning a mount namespace (0 for the system's own).
std::optional<uid_t> mountNamespaceOwner(int namespaceFd);
// The key a mount namespace is known by: its id where the kernel tells it (never reused), else
// its inode number (reused once it is gone, unless something keeps it). Nothing when neither
// can be read.
std::optional<std::uint64_t> mountNamespaceKey(int namespaceFd);
// Whether process `pid` is in the mount namespace of key `key` and inode `inode` (the cheaper
// test, asked first).
bool isInNamespace(pid_t pid, std::uint64_t key, ino_t inode);
// A process in that namespace other than `other`; 0 when there is none (every process is
// looked at).
pid_t processInNamespace(std::uint64_t key, ino_t inode, pid_t other);

// Ids (never reused) of up to `most` mounts of namespace `ns` (0: this process's) above
// `after`, in increasing order; the error number when the table cannot be read (ENOENT: the
// namespace is gone).
std::expected<std::vector<std::uint64_t>, int> listMounts(std::uint64_t ns, std::uint64_t after,
                                                          std::size_t most);

// One mount: the device number its files show, its file system type, and where it is mounted
// as its namespace's root sees it.
struct MountFacts {
  std::uint64_t id = 0;
  dev_t device = 0;
  std::string type;
  std::string point;
};
std::optional<MountFacts> statMount(std::uint64_t ns, std::uint64_t id);

// What statx is asked for the id (never reused) of the mount a file lies on (STATX_MNT_ID_UNIQUE,
// Linux 6.8 on; this system's headers predate it).
inline constexpr unsigned kStatxUniqueMountId = 0x4000;
// The id (never reused) of the mount an open file lies on, asked without reaching its file
// system; nothing when the kernel cannot tell.
std::optional<std::uint64_t> uniqueMountIdOf(int fd);
// The same as mount tables show it (reused once the mount is gone).
std::optional<std::uint64_t> tableMountIdOf(int fd);
// Whether the mount of never reused id `id` is one of this process's mount namespace, as the
// kernel tells it now; nothing when it cannot be asked (before Linux 6.8, or a filter refuses).
std::optional<bool> isMountOfOwnNamespace(std::uint64_t id);

}  // namespace platform::es
