/*
 * Turns the text of a mountinfo table into entries and picks out the mounts that hold local files.
 * The text comes from a process's /proc entry or a descriptor held open, and both ways end in
 * parseMountInfo, which drops a line it cannot read and keeps the rest. Local or served is decided
 * by the type's name alone. Nothing is kept between calls: each look at the mounts reads the table
 * again.
 */
#include "platform/endpointsecurity/linux/LocalMounts.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include "platform/process/ProcStat.h"

namespace platform::es {
namespace {

// Kernel pseudo file systems: no files of anyone's to launch.
constexpr std::array<std::string_view, 20> kPseudo = {
    "proc",    "sysfs",       "cgroup",     "cgroup2", "devpts",   "mqueue",   "debugfs",
    "tracefs", "securityfs",  "pstore",     "bpf",     "configfs", "fusectl",  "hugetlbfs",
    "autofs",  "binfmt_misc", "rpc_pipefs", "nsfs",    "efivarfs", "selinuxfs"};
// Answered over a network (FUSE's are told by their type's prefix).
constexpr std::array<std::string_view, 10> kServed = {
    "nfs", "nfs4", "cifs", "smb3", "9p", "ceph", "glusterfs", "afs", "sshfs", "virtiofs"};

// A backslash counts as an escape only with three octal digits after it, and stays as it is
// otherwise. "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
std::string decoded(std::string_view field) {
  std::string text;
  for (std::size_t at = 0; at < field.size(); ++at) {
    if (field[at] == '\\' && at + 3 < field.size()) {
      const auto digits = field.substr(at + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string_view::npos) {
        text.push_back(
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        at += 3;
        continue;
      }
    }
    text.push_back(field[at]);
  }
  return text;
}

// The next field separated by a space, or empty at the end of the line.
std::string_view nextField(std::string_view& line) {
  // Without a space left, `end` is npos: the whole rest is the field and the line becomes empty,
  // so further calls return empty fields.
  const auto end = line.find(' ');
  const auto field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
  return field;
}

}  // namespace

bool isServedFileSystem(std::string_view type) {
  // The dot keeps "fusectl", a kernel pseudo type, from matching the prefix.
  return type.starts_with("fuse.") || type == "fuse" ||
         std::find(kServed.begin(), kServed.end(), type) != kServed.end();
}

bool isLocalFileSystem(std::string_view type) {
  // A type in neither list counts as local.
  return !isServedFileSystem(type) &&
         std::find(kPseudo.begin(), kPseudo.end(), type) == kPseudo.end();
}

std::vector<MountEntry> parseMountInfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    // The line is taken off before it is parsed, so that each `continue` below moves on to the
    // next one.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // id parent major:minor root point options [optional fields...] - type source options
    MountEntry entry;
    const auto id = nextField(line);
    if (std::from_chars(id.data(), id.data() + id.size(), entry.id).ec != std::errc()) continue;
    nextField(line);
    const auto device = nextField(line);
    const auto colon = device.find(':');
    unsigned major = 0, minor = 0;
    if (colon == std::string_view::npos ||
        std::from_chars(device.data(), device.data() + colon, major).ec != std::errc() ||
        std::from_chars(device.data() + colon + 1, device.data() + device.size(), minor).ec !=
            std::errc())
      continue;
    entry.device = makedev(major, minor);
    entry.root = decoded(nextField(line));
    entry.point = decoded(nextField(line));
    // The number of optional fields varies, so the type is found by the lone dash. The mount
    // options are still in `line`, so a space precedes the dash even when there are no optional
    // fields.
    const auto separator = line.find(" - ");
    if (separator == std::string_view::npos || entry.root.empty() || entry.point.empty()) continue;
    line.remove_prefix(separator + 3);
    entry.type = std::string(nextField(line));
    if (entry.type.empty()) continue;
    mounts.push_back(std::move(entry));
  }
  return mounts;
}

std::optional<std::vector<MountEntry>> readMountTable(pid_t pid) {
  const auto text = readProcEntry(pid ? pid : ::getpid(), "mountinfo");
  if (!text) return std::nullopt;
  return parseMountInfo(*text);
}

std::optional<std::vector<MountEntry>> readHeldMountTable(int fd) {
  std::string text;
  char buffer[4096];
  for (off_t at = 0;;) {
    // Reading at an explicit offset leaves the descriptor's own position alone, so each call
    // starts at the table's beginning.
    const auto count = ::pread(fd, buffer, sizeof buffer, at);
    if (count < 0 && errno == EINTR) continue;
    // Part of a table is never returned: mounts missing from it would look unmounted.
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
    at += count;
  }
  return parseMountInfo(text);
}

std::vector<MountEntry> mountTableOf(pid_t pid) {
  return readMountTable(pid).value_or(std::vector<MountEntry>{});
}

std::vector<std::string> localMounts() {
  std::vector<std::string> points;
  for (const auto& mount : mountTableOf()) {
    if (isLocalFileSystem(mount.type)) points.push_back(mount.point);
  }
  return points;
}

bool isAtOrBelow(std::string_view path, std::string_view folder) {
  // For "/home", "/home/a" matches but "/homework" does not, as its next character is 'w'. The
  // index is in range: a path that starts with the folder and differs from it is longer.
  return path == folder ||
         (path.starts_with(folder) && (folder.ends_with('/') || path[folder.size()] == '/'));
}

std::vector<std::string> localMountsAtOrBelow(const std::vector<std::string>& folders) {
  auto points = folders;
  for (const auto& mount : mountTableOf()) {
    if (!isLocalFileSystem(mount.type)) continue;
    for (const auto& folder : folders) {
      if (mount.point != folder && isAtOrBelow(mount.point, folder)) {
        points.push_back(mount.point);
        // One match is enough, so a mount below several of the folders is added once.
        break;
      }
    }
  }
  return points;
}

}  // namespace platform::es
