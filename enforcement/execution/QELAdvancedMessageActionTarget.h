#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace qel {

// What the agent remembers about a program (by path) that was shown an advanced message: the
// pid it was last bound to, whether a launch was refused on its account or it was approved
// ("seen"), and whether the user or the server approved it. Read and changed only under the
// lock of the execution controller's target table.
struct QELAdvancedMessageActionTarget {
  std::int64_t pid = 0;
  bool seen = false;
  bool approved = false;
  // Set for targets made from a server approval; nothing reads it yet.
  std::optional<std::chrono::system_clock::time_point> ttl;
};

}  // namespace qel
