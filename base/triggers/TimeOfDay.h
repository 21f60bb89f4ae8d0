#pragma once

#include <cstdint>
#include <optional>

#include "base/triggers/DateComponents.h"
#include "base/triggers/TimeDuration.h"

namespace zv {

// A wall-clock time. No range is enforced: 25:00:00 is an hour past the next midnight.
struct TimeOfDay {
  std::int64_t hour = 0;
  std::int64_t minute = 0;
  std::int64_t second = 0;

  // The hour, minute and second of the components, absent fields 0.
  static TimeOfDay of(const DateComponents& components);

  // Adds the duration's hours, minutes and seconds (days and larger fields do not count),
  // carries seconds and minutes of 60 and more upward, and wraps the hour modulo 24 (keeping
  // the sign of the sum). Negative fields are left as they are. None when a field overflows.
  std::optional<TimeOfDay> adding(const TimeDuration& duration) const;

  friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
  // Orders the times as instants of one day; a time too far out to be an instant compares
  // false, with a log line.
  friend bool operator<(const TimeOfDay& left, const TimeOfDay& right);
  friend bool operator>(const TimeOfDay& left, const TimeOfDay& right) { return right < left; }
  friend bool operator<=(const TimeOfDay& left, const TimeOfDay& right) { return !(right < left); }
  friend bool operator>=(const TimeOfDay& left, const TimeOfDay& right) { return !(left < right); }
};

}  // namespace zv
