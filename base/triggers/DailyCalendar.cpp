/*
 * Tells whether a time lies in a daily window, when the next such time comes and how long a time
 * inside stays inside. The start belongs to the window and the end does not; an end before the
 * start makes it run over midnight, and equal bounds cover the whole day.
 */
#include "base/triggers/DailyCalendar.h"

namespace zv {

namespace {

// Zone and nanoseconds are left unset, so the result carries only a date and a time of day.
DateComponents atTimeOfDay(const DateComponents& date, const TimeOfDay& time) {
  DateComponents result;
  result.year = date.year;
  result.month = date.month;
  result.day = date.day;
  result.hour = time.hour;
  result.minute = time.minute;
  result.second = time.second;
  return result;
}

// Seconds after midnight of a time within one ordinary day; none for any other time.
std::optional<std::chrono::seconds> withinDay(const TimeOfDay& time) {
  if (time.hour < 0 || time.hour > 23 || time.minute < 0 || time.minute > 59 || time.second < 0 ||
      time.second > 59) {
    return std::nullopt;
  }
  return std::chrono::seconds((time.hour * 60 + time.minute) * 60 + time.second);
}

}  // namespace

// Callers must have checked that both bounds are set. A window from 22:00 to 06:00 includes 23:00
// and 05:00 but not 12:00.
bool DailyCalendar::includes(const TimeOfDay& time) const {
  if (*start_ < *end_) return !(time < *start_) && time < *end_;
  if (*end_ < *start_) return !(time < *start_) || time < *end_;
  return true;
}

bool DailyCalendar::isTimeIncluded(const std::optional<DateComponents>& time,
                                   const Calendar& calendar) const {
  if (!time || !start_ || !end_) return false;
  const auto local = relabel(*time, calendar);
  return local && includes(TimeOfDay::of(*local));
}

std::optional<DateComponents> DailyCalendar::nextIncludedTime(const DateComponents& time,
                                                              const Calendar& calendar) const {
  auto local = relabel(time, calendar);
  // Without both bounds the time is returned as it is, although isTimeIncluded says false for it.
  if (!local || !start_ || !end_) return local;
  const auto timeOfDay = TimeOfDay::of(*local);
  if (includes(timeOfDay)) return local;
  // With a window from 09:00 to 17:00, 08:00 moves to 09:00 the same day and 18:00 to 09:00 the
  // next.
  if (timeOfDay < *start_) return atTimeOfDay(*local, *start_);
  const auto nextDay = *local + TimeDuration::days(1);
  if (!nextDay) return std::nullopt;
  // A window always includes its own start, so the next day's start is the answer.
  return atTimeOfDay(*nextDay, *start_);
}

std::optional<LocalTime> DailyCalendar::unchangedUntil(LocalTime wallClock) const {
  if (!start_ || !end_) return std::nullopt;
  const auto windowStart = withinDay(*start_);
  const auto windowEnd = withinDay(*end_);
  if (!windowStart || !windowEnd) return std::nullopt;
  // The window covers the whole day, so it never ends.
  if (*windowStart == *windowEnd) return LocalTime::max();
  const auto midnight = date::floor<date::days>(wallClock);
  const auto timeOfDay = wallClock - midnight;
  if (*windowStart < *windowEnd) {
    if (timeOfDay < *windowStart || timeOfDay >= *windowEnd) return std::nullopt;
    return midnight + *windowEnd;
  }
  // For 22:00 to 06:00, 23:00 lasts until 06:00 the next day, while 05:00 lasts until 06:00 the
  // same day.
  if (timeOfDay >= *windowStart) return midnight + date::days(1) + *windowEnd;
  if (timeOfDay < *windowEnd) return midnight + *windowEnd;
  return std::nullopt;
}

}  // namespace zv
