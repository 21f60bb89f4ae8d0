#include "platform/endpointsecurity/linux/LocalMounts.h"

#include <unistd.h>

#include <array>

#include "platform/process/ProcStat.h"

namespace platform::es {
namespace {

constexpr std::array<std::string_view, 30> kNotLocal = {
    "proc",     "sysfs",     "cgroup",     "cgroup2",     "devpts",     "mqueue",
    "debugfs",  "tracefs",   "securityfs", "pstore",      "bpf",        "configfs",
    "fusectl",  "hugetlbfs", "autofs",     "binfmt_misc", "rpc_pipefs", "nsfs",
    "efivarfs", "selinuxfs", "nfs",        "nfs4",        "cifs",       "smb3",
    "9p",       "ceph",      "glusterfs",  "afs",         "sshfs",      "virtiofs"};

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

bool isLocal(std::string_view type) {
  if (type.starts_with("fuse.")) return false;
  for (const auto other : kNotLocal) {
    if (type == other) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> parseLocalMounts(std::string_view mountsText) {
  std::vector<std::string> mounts;
  while (!mountsText.empty()) {
    const auto end = mountsText.find('\n');
    auto line = mountsText.substr(0, end);
    mountsText.remove_prefix(end == std::string_view::npos ? mountsText.size() : end + 1);
    // device mount-point type options ...
    const auto first = line.find(' ');
    if (first == std::string_view::npos) continue;
    const auto second = line.find(' ', first + 1);
    if (second == std::string_view::npos) continue;
    const auto third = line.find(' ', second + 1);
    const auto point = line.substr(first + 1, second - first - 1);
    const auto type = line.substr(
        second + 1, third == std::string_view::npos ? std::string_view::npos : third - second - 1);
    if (point.empty() || type.empty() || !isLocal(type)) continue;
    mounts.push_back(decoded(point));
  }
  return mounts;
}

std::vector<std::string> localMounts() {
  const auto text = readProcEntry(::getpid(), "mounts");
  return text ? parseLocalMounts(*text) : std::vector<std::string>{};
}

}  // namespace platform::es
