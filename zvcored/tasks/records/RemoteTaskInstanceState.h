#pragma once

#include <cstdint>
#include <optional>

namespace zv::tasks {

// The states a task status reports. Statuses carry the raw integer, so a received status with
// a number outside these still reads.
enum class RemoteTaskInstanceState : std::int64_t {
  ready = 0,
  executing = 1,
  closed = 2,
  canceled = 3,
  faulted = 4,
};

// Nothing for a number outside 0 to 4.
inline std::optional<RemoteTaskInstanceState> remoteTaskInstanceState(std::int64_t rawValue) {
  if (rawValue < 0 || rawValue > 4) return std::nullopt;
  return static_cast<RemoteTaskInstanceState>(rawValue);
}

inline std::int64_t rawValue(RemoteTaskInstanceState state) {
  return static_cast<std::int64_t>(state);
}

}  // namespace zv::tasks
