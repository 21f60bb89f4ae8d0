#pragma once

#include <atomic>
#include <mutex>
#include <random>

#include "base/triggers/ScheduleEnvironment.h"

namespace zv {

// A stopped clock in a named zone with a seeded random source, for tests. A test may move the
// clock while the code under test reads it on other threads.
class FixedScheduleEnvironment final : public ScheduleEnvironment {
 public:
  FixedScheduleEnvironment(Instant now, TimeZone zone, std::uint64_t seed = 1)
      : now_(now), zone_(std::move(zone)), generator_(seed) {}

  Instant now() const override { return now_; }
  TimeZone timeZone() const override { return zone_; }
  std::uint64_t randomUpTo(std::uint64_t upperBound) const override {
    std::lock_guard lock(mutex_);
    return std::uniform_int_distribution<std::uint64_t>(0, upperBound)(generator_);
  }

  void setNow(Instant now) { now_ = now; }
  void advance(std::chrono::microseconds by) { now_ = now_.load() + by; }
  void setTimeZone(TimeZone zone) { zone_ = std::move(zone); }

 private:
  std::atomic<Instant> now_;
  TimeZone zone_;
  mutable std::mutex mutex_;
  mutable std::mt19937_64 generator_;
};

}  // namespace zv
