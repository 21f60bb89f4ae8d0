#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

// How often this process has seen the mount table change (the launch client's mount watch
// counts it): whatever keeps facts that depend on what is mounted where starts afresh when
// the count moves.
inline std::atomic<std::uint64_t>& mountTableChanges() {
  static std::atomic<std::uint64_t> changes{0};
  return changes;
}

}  // namespace platform
