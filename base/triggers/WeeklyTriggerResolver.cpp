/*
 * Describes a weekly trigger to the shared resolver as blocks of seven days.
 */
#include "base/triggers/WeeklyTriggerResolver.h"

#include <algorithm>

#include "base/triggers/TriggerResolver.h"

namespace zv {

std::optional<Instant> WeeklyTriggerResolver::resolveNext(const WeeklyTrigger& trigger,
                                                          std::optional<Instant> lastTriggered,
                                                          const ScheduleEnvironment& environment) {
  const auto calendar = trigger.weeklyCalendar();
  // With an interval of 2, days 0 to 6 and 14 to 20 from the start are permitted. The schedule
  // holds references, so `calendar` must outlive the call.
  const TriggerResolver::Schedule schedule{trigger, trigger.randomDelay, calendar, 7,
                                           std::max<std::int64_t>(1, trigger.weeksInterval)};
  return TriggerResolver::resolveNext(schedule, lastTriggered, environment);
}

}  // namespace zv
