/*
 * Combines a daily window with a set of permitted weekdays. The daily calendar proposes a time,
 * and the weekday set then accepts it or sends the search on to the next day.
 */
#include "base/triggers/WeeklyCalendar.h"

namespace zv {

// A missing time, one that cannot be relabelled and one without a weekday all count as not
// permitted.
bool WeeklyCalendar::isTimeIncluded(const std::optional<DateComponents>& time,
                                    const Calendar& calendar) const {
  if (!time) return false;
  const auto local = relabel(*time, calendar);
  if (!local) return false;
  const auto weekday = calendar.weekday(*local);
  return weekday && includedDays_.containsWeekday(*weekday);
}

std::optional<DateComponents> WeeklyCalendar::nextIncludedTime(const DateComponents& time,
                                                               const Calendar& calendar) const {
  if (includedDays_.intersected(DaysOfWeek::allDays).isEmpty()) return std::nullopt;
  auto current = relabel(time, calendar);
  // Seven passes see seven consecutive days, so a permitted one among them.
  for (int pass = 0; pass < 7 && current; ++pass) {
    const auto daily = dailyCalendar_.nextIncludedTime(*current, calendar);
    if (!daily) return std::nullopt;
    current = relabel(*daily, calendar);
    if (!current) return std::nullopt;
    const auto weekday = calendar.weekday(*current);
    if (!weekday) continue;
    if (includedDays_.containsWeekday(*weekday)) return current;
    // The moved time goes through the daily calendar again. With only Wednesday permitted, a
    // Monday time inside the window is accepted on the third pass.
    current = *current + TimeDuration::days(1);
  }
  return std::nullopt;
}

// The weekday can change the answer at midnight, so the daily result is capped there: from Monday
// 15:30, a daily result on Thursday becomes Tuesday 00:00, while Monday 18:00 stands. With all
// seven days permitted no cap is needed.
std::optional<LocalTime> WeeklyCalendar::unchangedUntil(LocalTime wallClock) const {
  const auto daily = dailyCalendar_.unchangedUntil(wallClock);
  if (!daily || includedDays_.contains(DaysOfWeek::allDays)) return daily;
  return std::min(*daily, LocalTime(date::floor<date::days>(wallClock) + date::days(1)));
}

}  // namespace zv
