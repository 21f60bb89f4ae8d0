#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zv {

// Whether one connection to the core service may call the privileged operations: granted by a
// successful credential check on it, or by a token presented on it, until the grant's end; or,
// for a command the administrator approved, one call of that command's operation.
class ConnectionGrant {
 public:
  using Clock = std::chrono::steady_clock;

  void grantUntil(Clock::time_point end) {
    std::lock_guard lock(mutex_);
    end_ = end;
    operation_.reset();
  }
  void grantOneCall(std::string operation, Clock::time_point end) {
    std::lock_guard lock(mutex_);
    end_ = end;
    operation_ = std::move(operation);
  }
  // Whether a call of the operation may run now; a grant of one call is used up by it.
  bool allows(std::string_view operation, Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mutex_);
    if (!end_ || now >= *end_) return false;
    if (!operation_) return true;
    if (*operation_ != operation) return false;
    end_.reset();
    operation_.reset();
    return true;
  }

 private:
  std::mutex mutex_;
  std::optional<Clock::time_point> end_;
  // The one operation the grant covers, when it covers one call only.
  std::optional<std::string> operation_;
};

}  // namespace zv
