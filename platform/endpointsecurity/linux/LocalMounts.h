#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::es {

// One line of a mount table (/proc/<pid>/mountinfo): the mount's id, its file system's device
// number (as files there show it), the folder of its file system it shows (the file system's
// root, "/", unless it is a bind of a folder), where it is mounted, and its file system type.
// Escapes ("\040") in paths are decoded.
struct MountEntry {
  int id = 0;
  dev_t device = 0;
  std::string root;
  std::string point;
  std::string type;
  bool operator==(const MountEntry&) const = default;
};
std::vector<MountEntry> parseMountInfo(std::string_view text);

// Whether a file system type holds local files: neither a kernel pseudo file system nor a
// network or user-space one (fuse.*, nfs, cifs, 9p, virtiofs, ...), whose files the kernel
// cannot hold for an answer of ours.
bool isLocalFileSystem(std::string_view type);
// Whether a file system type's files are answered by a process or over a network (FUSE, NFS,
// SMB, ...): asking it anything may wait for as long as its server wants.
bool isServedFileSystem(std::string_view type);

// The mount table of a process (this one's by default); nothing when it cannot be read (errno
// says why).
std::optional<std::vector<MountEntry>> readMountTable(pid_t pid = 0);
// The mount table open at `fd` (a mountinfo file held open), read from its start: no other
// descriptor is needed; nothing when it cannot be read (errno says why).
std::optional<std::vector<MountEntry>> readHeldMountTable(int fd);
// The same, empty when it cannot be read.
std::vector<MountEntry> mountTableOf(pid_t pid = 0);
// The mount points of this process's local file systems.
std::vector<std::string> localMounts();
// Whether a path lies at or below a folder.
bool isAtOrBelow(std::string_view path, std::string_view folder);
// The folders given, and the mount points of this process's local file systems at or below one.
std::vector<std::string> localMountsAtOrBelow(const std::vector<std::string>& folders);

}  // namespace platform::es
