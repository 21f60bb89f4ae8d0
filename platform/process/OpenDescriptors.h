#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

#include "platform/io/UniqueFd.h"

namespace platform {

// How many more descriptors this process may open before its limit (the soft RLIMIT_NOFILE). The
// kernel tells how many are open as the size of /proc/self/fd (Linux 6.2 on), which the folder
// held open gives for one call; before that the folder's entries are counted, which costs a
// descriptor and a look at each, so such a count is kept for `kept` and then counted again.
// Thread-safe.
class OpenDescriptors {
 public:
  explicit OpenDescriptors(std::chrono::milliseconds kept = std::chrono::milliseconds(10));
  OpenDescriptors(const OpenDescriptors&) = delete;
  OpenDescriptors& operator=(const OpenDescriptors&) = delete;

  // The descriptors left: 0 when none is, or when an older kernel's count needs one and none is
  // left; nothing where /proc cannot tell at all.
  std::optional<std::size_t> left();

 private:
  const std::chrono::milliseconds kept_;
  UniqueFd folder_;
  std::mutex mutex_;
  std::optional<std::size_t> counted_;
  std::chrono::steady_clock::time_point countedAt_{};
};

}  // namespace platform
