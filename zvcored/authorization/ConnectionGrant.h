#pragma once

#include <chrono>
#include <mutex>
#include <optional>

namespace zv {

// Whether one connection to the core service may call the privileged operations: granted by a
// successful credential check on it, or by a token presented on it, until the grant's end.
class ConnectionGrant {
 public:
  using Clock = std::chrono::steady_clock;

  void grantUntil(Clock::time_point end) {
    std::lock_guard lock(mutex_);
    end_ = end;
  }
  bool isGranted(Clock::time_point now = Clock::now()) const {
    std::lock_guard lock(mutex_);
    return end_ && now < *end_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> end_;
};

}  // namespace zv
