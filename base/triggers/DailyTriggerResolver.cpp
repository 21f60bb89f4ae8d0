/*
 * Describes a daily trigger as a TriggerResolver::Schedule and leaves the search for the next run
 * to TriggerResolver.
 */
#include "base/triggers/DailyTriggerResolver.h"

#include <algorithm>

#include "base/triggers/TriggerResolver.h"

namespace zv {

std::optional<Instant> DailyTriggerResolver::resolveNext(const DailyTrigger& trigger,
                                                         std::optional<Instant> lastTriggered,
                                                         const ScheduleEnvironment& environment) {
  const auto calendar = trigger.dailyCalendar();
  // An interval of 0 or -3 becomes 1 while 5 stays 5; the explicit template argument lets the int
  // literal pair with the std::int64_t field.
  const TriggerResolver::Schedule schedule{trigger, trigger.randomDelay, calendar, 1,
                                           std::max<std::int64_t>(1, trigger.daysInterval)};
  return TriggerResolver::resolveNext(schedule, lastTriggered, environment);
}

}  // namespace zv
