/*
 * Supplies the real clock, zone and random device through one shared object.
 */
#include "base/triggers/ScheduleEnvironment.h"

#include <random>

namespace zv {

namespace {

class SystemScheduleEnvironment final : public ScheduleEnvironment {
 public:
  Instant now() const override {
    // Rounds down to Instant's microseconds, since the system clock may tick finer.
    return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  }

  TimeZone timeZone() const override { return TimeZone::current(); }

  std::uint64_t randomUpTo(std::uint64_t upperBound) const override {
    // One device per thread, so concurrent draws share no state.
    thread_local std::random_device device;
    return std::uniform_int_distribution<std::uint64_t>(0, upperBound)(device);
  }
};

}  // namespace

const ScheduleEnvironment& ScheduleEnvironment::system() {
  static const SystemScheduleEnvironment environment;
  return environment;
}

}  // namespace zv
