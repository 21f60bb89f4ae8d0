#pragma once

#include <cstdint>
#include <string>

namespace qel {

// A pending copy or install: the file being copied or moved and the process doing it, as the
// execution controller tracks it and the process record reads it.
struct QELCandidate {
  std::int32_t pid = 0;
  std::int32_t ppid = 0;
  std::string source;  // the source path of the copy or move
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t vnodeId = 0;
  std::string processName;
};

}  // namespace qel
