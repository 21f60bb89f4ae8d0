#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace qel {

// The manager's time: the wall clock for removal times that outlive the process, and delayed
// work on the monotonic clock, run on the manager's workers.
class QELJITClock {
 public:
  virtual ~QELJITClock() = default;
  // Seconds since 1970.
  virtual std::int64_t now() = 0;
  // Runs the work once, the delay from now on the monotonic clock; a pending run is never
  // withdrawn.
  virtual void runAfter(std::chrono::seconds delay, std::function<void()> work) = 0;
};

}  // namespace qel
