#pragma once

#include <date/tz.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zv {

// A point in time, to the microsecond (enough for years far from 1970 in either direction).
using Instant = std::chrono::sys_time<std::chrono::microseconds>;
// A wall-clock date and time that no zone has been applied to, counted like Unix time.
using LocalTime = date::local_time<std::chrono::microseconds>;

// A time zone of the zone database, or a fixed offset from UTC.
class TimeZone {
 public:
  // None when the database has no zone of that name.
  static std::optional<TimeZone> named(std::string_view identifier);
  static TimeZone fixedOffset(std::chrono::seconds offsetFromUtc);
  // The zone of the machine, read anew on every call: the zone that TZ names when it names one,
  // else the system's zone, else UTC (logged).
  static TimeZone current();

  // "Europe/Berlin"; "GMT" or "GMT+0130" for a fixed offset.
  std::string identifier() const;
  std::chrono::seconds offsetAt(Instant instant) const;

  // One rule for daylight-saving changes: a wall-clock time in a spring gap moves forward by the
  // gap (02:30 on a night that goes from 02:00 to 03:00 is 03:30), and a time that an autumn
  // change makes ambiguous is its earlier instant.
  Instant instantOf(LocalTime wallClock) const;
  LocalTime wallClockOf(Instant instant) const;
  // The first instant after `instant` at which the zone's offset may change, if it ever does.
  std::optional<Instant> nextChangeAfter(Instant instant) const;

  friend bool operator==(const TimeZone&, const TimeZone&) = default;

 private:
  TimeZone(const date::time_zone* zone, std::chrono::seconds offset)
      : zone_(zone), offset_(offset) {}

  const date::time_zone* zone_;
  std::chrono::seconds offset_;
};

}  // namespace zv
