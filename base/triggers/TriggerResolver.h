#pragma once

#include <cstdint>
#include <optional>

#include "base/triggers/Calendar.h"
#include "base/triggers/DateComponents.h"
#include "base/triggers/ScheduleCalendar.h"
#include "base/triggers/ScheduleEnvironment.h"
#include "base/triggers/TimeDuration.h"
#include "base/triggers/TriggerBase.h"

namespace zv {

// Next-run resolution shared by daily and weekly triggers: from the start (or the last run) the
// candidate moves forward by the repetition interval (a day without one), each candidate moved
// into the trigger's calendar and onto a permitted day, until one is at or after now and the
// start; past the end boundary there is no next run.
class TriggerResolver {
 public:
  // What resolution needs of a daily or weekly trigger. A candidate is on a permitted day when
  // its whole days from the start, divided by `blockDays`, are a multiple of `blockInterval`.
  struct Schedule {
    const TriggerBase& trigger;
    const std::optional<TimeDuration>& randomDelay;
    const ScheduleCalendar& calendar;
    std::int64_t blockDays;
    std::int64_t blockInterval;
  };

  static std::optional<Instant> resolveNext(const Schedule& schedule,
                                            std::optional<Instant> lastTriggered,
                                            const ScheduleEnvironment& environment);

  // The earliest time at or after `time` that the calendar permits on a permitted day.
  static std::optional<DateComponents> nextIncludedTime(const DateComponents& time,
                                                        const Schedule& schedule,
                                                        const Calendar& calendar);
  // The first candidate after a run at `lastTriggered`.
  static std::optional<DateComponents> moveNextInterval(const DateComponents& lastTriggered,
                                                        const Schedule& schedule,
                                                        const Calendar& calendar);
  // Moves an accepted candidate by 0 to 99 % of the random delay, then into the calendar again.
  static std::optional<DateComponents> nextRandom(const DateComponents& next,
                                                  std::int64_t randomDelaySeconds,
                                                  const Schedule& schedule,
                                                  const Calendar& calendar,
                                                  const ScheduleEnvironment& environment);

  // The step between candidates: the repetition's interval, or one day.
  static TimeDuration step(const Schedule& schedule);
};

}  // namespace zv
