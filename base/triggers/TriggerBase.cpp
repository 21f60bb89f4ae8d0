/*
 * Tests the present moment against a trigger's boundaries and derives its daily window.
 */
#include "base/triggers/TriggerBase.h"

namespace zv {

bool TriggerBase::isWithinBounds(const ScheduleEnvironment& environment) const {
  const auto calendar = environment.calendar();
  auto now = calendar.components(environment.now());
  // Without the fraction, an end in the current second still counts as within bounds.
  now.nanosecond.reset();
  now.weekday.reset();
  if (!start && !end) return false;
  if (start && !calendar.isOnOrBefore(*start, now)) return false;
  if (end && !calendar.isOnOrAfter(*end, now)) return false;
  return true;
}

DailyCalendar TriggerBase::dailyCalendar() const {
  const auto windowStart = TimeOfDay::of(start.value_or(DateComponents{}));
  // Equal ends mean the whole day; a 24-hour duration wraps round to the same.
  auto windowEnd = windowStart;
  if (repetition.duration)
    windowEnd = windowStart.adding(*repetition.duration).value_or(windowStart);
  return DailyCalendar(windowStart, windowEnd);
}

}  // namespace zv
