/*
 * Adds durations to times of day and orders them. Adding works on the raw fields, while comparison
 * turns both sides into wall-clock times first, so that 25:00:00 sorts after 24:30:00.
 */
#include "base/triggers/TimeOfDay.h"

#include <limits>

#include "base/config/log/LogCategories.h"
#include "base/triggers/Calendar.h"

namespace zv {

namespace {

// Sets no date fields, so both sides of a comparison are placed on the same day.
std::optional<LocalTime> asWallClock(const TimeOfDay& time) {
  DateComponents components;
  components.hour = time.hour;
  components.minute = time.minute;
  components.second = time.second;
  return Calendar::wallClock(components);
}

bool fits(__int128 value) {
  return value >= std::numeric_limits<std::int64_t>::min() &&
         value <= std::numeric_limits<std::int64_t>::max();
}

}  // namespace

TimeOfDay TimeOfDay::of(const DateComponents& components) {
  return TimeOfDay{components.hour.value_or(0), components.minute.value_or(0),
                   components.second.value_or(0)};
}

std::optional<TimeOfDay> TimeOfDay::adding(const TimeDuration& duration) const {
  const auto& fields = duration.components();
  // The sums are held in 128 bits, so neither two 64-bit fields nor the carries can overflow
  // before the range check.
  __int128 hours = static_cast<__int128>(hour) + fields.hour.value_or(0);
  __int128 minutes = static_cast<__int128>(minute) + fields.minute.value_or(0);
  __int128 seconds = static_cast<__int128>(second) + fields.second.value_or(0);
  if (seconds >= 60) {
    minutes += seconds / 60;
    seconds %= 60;
  }
  if (minutes >= 60) {
    hours += minutes / 60;
    minutes %= 60;
  }
  // 23:50:00 plus 20 minutes carries to hour 24, minute 10, and becomes 00:10:00.
  hours %= 24;
  // Hours need no check, as the modulo leaves them between -23 and 23.
  if (!fits(minutes) || !fits(seconds)) return std::nullopt;
  return TimeOfDay{static_cast<std::int64_t>(hours), static_cast<std::int64_t>(minutes),
                   static_cast<std::int64_t>(seconds)};
}

bool operator<(const TimeOfDay& left, const TimeOfDay& right) {
  const auto a = asWallClock(left);
  const auto b = asWallClock(right);
  if (!a || !b) {
    static const platform::Logger log = commonLogger(LogCategory::common);
    log.info("Error comparing TimeOfDays (can't convert to Date); returning false");
    return false;
  }
  return *a < *b;
}

}  // namespace zv
