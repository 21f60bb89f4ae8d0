#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/triggers/DateComponents.h"
#include "base/triggers/TimeZone.h"

namespace zv {

// The proleptic Gregorian calendar in one time zone: turns date components into instants and
// back, and orders components by the instants they denote.
class Calendar {
 public:
  explicit Calendar(TimeZone zone) : zone_(std::move(zone)) {}

  const TimeZone& timeZone() const { return zone_; }

  // The wall-clock time that the fields denote, no zone applied. Missing date fields count as
  // 1 January of year 1 and missing time fields as 0. Fields out of their range roll over the
  // lenient way: day 32 of January is 1 February, month 13 is January of the next year, hour 24
  // is midnight of the next day, and negative fields count back. weekday and weekOfYear are not
  // read. None when the result lies outside the years -32767 to 32767.
  static std::optional<LocalTime> wallClock(const DateComponents& components);
  // Year, month, day, hour, minute and second of a wall-clock time (no zone, no nanosecond).
  static DateComponents fields(LocalTime wallClock);

  // The instant of the components, read in their own time zone or else in this calendar's.
  std::optional<Instant> instant(const DateComponents& components) const;
  // Every field of the instant in this calendar's zone, the zone and the weekday included.
  DateComponents components(Instant instant) const;
  // The weekday (1 Sunday to 7 Saturday) of the instant the components denote, or their own
  // weekday field when they denote none.
  std::optional<std::int64_t> weekday(const DateComponents& components) const;
  // Whole days from one to the other as the wall clock of this calendar's zone counts them: a
  // day has passed when the same wall-clock time on the next day has been reached. Negative
  // when `to` is earlier. None when either side denotes no instant.
  std::optional<std::int64_t> wholeDays(const DateComponents& from, const DateComponents& to) const;

  // Orderings by the instants denoted. A comparison that cannot be made is false and logged at
  // fault level. isBefore also refuses to compare when only one side carries a time zone.
  bool isBefore(const DateComponents& left, const DateComponents& right) const;
  bool isOnOrBefore(const DateComponents& left, const DateComponents& right) const;
  bool isAfter(const DateComponents& left, const DateComponents& right) const;
  bool isOnOrAfter(const DateComponents& left, const DateComponents& right) const;

  // "2024-01-31 15:00:00 +0000", or "nil".
  static std::string describe(std::optional<Instant> instant);

 private:
  TimeZone zone_;
};

}  // namespace zv
