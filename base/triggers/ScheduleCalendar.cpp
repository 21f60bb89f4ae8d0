/*
 * Normalises date fields by a round trip through a zoneless wall-clock time.
 */
#include "base/triggers/ScheduleCalendar.h"

namespace zv {

std::optional<DateComponents> ScheduleCalendar::relabel(const DateComponents& time,
                                                        const Calendar& calendar) {
  DateComponents fields;
  fields.year = time.year;
  fields.month = time.month;
  fields.day = time.day;
  fields.hour = time.hour;
  fields.minute = time.minute;
  fields.second = time.second;
  const auto wall = Calendar::wallClock(fields);
  if (!wall) return std::nullopt;
  auto result = Calendar::fields(*wall);
  // Only the label is set here; the clock reading is not converted from the zone it had.
  result.timeZone = calendar.timeZone();
  return result;
}

}  // namespace zv
