#pragma once

#include <cstdint>

#include "base/triggers/Calendar.h"
#include "base/triggers/TimeZone.h"

namespace zv {

// What a schedule computation reads from the machine: the clock, the current time zone and a
// random source. Each computation reads them anew; tests substitute fixed ones.
class ScheduleEnvironment {
 public:
  virtual ~ScheduleEnvironment() = default;

  virtual Instant now() const = 0;
  virtual TimeZone timeZone() const = 0;
  // A number drawn uniformly from 0 to upperBound, both included.
  virtual std::uint64_t randomUpTo(std::uint64_t upperBound) const = 0;

  Calendar calendar() const { return Calendar(timeZone()); }

  // The system clock, the machine's time zone and the system's random source.
  static const ScheduleEnvironment& system();
};

}  // namespace zv
