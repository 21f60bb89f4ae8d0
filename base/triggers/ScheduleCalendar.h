#pragma once

#include <optional>

#include "base/triggers/Calendar.h"
#include "base/triggers/DateComponents.h"

namespace zv {

// Says at which times of day, and on which weekdays, a periodic trigger may fire. The Calendar
// argument is the machine's current calendar and zone, read anew by the caller.
class ScheduleCalendar {
 public:
  virtual ~ScheduleCalendar() = default;

  virtual bool isTimeIncluded(const std::optional<DateComponents>& time,
                              const Calendar& calendar) const = 0;
  // The earliest permitted time at or after `time`. None when the calendar permits no time at
  // all or the time lies beyond what a calendar can count.
  virtual std::optional<DateComponents> nextIncludedTime(const DateComponents& time,
                                                         const Calendar& calendar) const = 0;
  // For a permitted wall-clock time, the first wall-clock time after it at which the answer of
  // nextIncludedTime may stop being the time itself (the end of the window, or of the day for a
  // weekly calendar); LocalTime::max() when that never happens. None when the calendar cannot
  // tell. Lets the resolver step over runs of permitted times arithmetically.
  virtual std::optional<LocalTime> unchangedUntil(LocalTime wallClock) const = 0;

  // The components' year to second, normalised as a wall-clock time (day 32 of January becomes
  // 1 February, hour 26 two in the morning of the next day), labelled with the calendar's zone;
  // the zone they carried and every other field are dropped. Times of day are tested on this
  // form, so that a run stepped past midnight is seen at its real time of day. None when the
  // fields lie beyond what a calendar can count.
  static std::optional<DateComponents> relabel(const DateComponents& time,
                                               const Calendar& calendar);
};

}  // namespace zv
