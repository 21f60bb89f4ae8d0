#pragma once

#include <cstdint>
#include <string>

namespace qel {

// A pending copy or install: the item being copied, moved or installed (an application bundle
// or an installer package) and the process doing it, as the execution controller tracks it
// under the item's file name and the process record reads it.
struct QELCandidate {
  static constexpr std::int64_t kTypeApplication = 0;
  static constexpr std::int64_t kTypePackage = 1;

  std::int64_t type = kTypeApplication;
  std::string name;  // the item's file name, extension included: its key in the table
  std::int32_t pid = 0;
  std::int32_t ppid = 0;
  std::string source;  // the item's full path: the source of the copy or move, or the package
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t vnodeId = 0;  // device << 32 | inode
  std::string processName;

  std::string description() const;
};

}  // namespace qel
