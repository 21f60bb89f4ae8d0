#pragma once

#include <time.h>

#include <chrono>

namespace testing_support {

// The processor time this thread has used: what a bound on an algorithm's work measures, which a
// loaded machine does not stretch as it stretches the time on the clock.
inline std::chrono::nanoseconds threadProcessorTime() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace testing_support
