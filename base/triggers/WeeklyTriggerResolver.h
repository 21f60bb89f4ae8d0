#pragma once

#include <optional>

#include "base/triggers/ScheduleEnvironment.h"
#include "base/triggers/WeeklyTrigger.h"

namespace zv {

// Next runs of a weekly trigger: inside its daily window, on its days of the week, in every
// weeksInterval-th block of seven days from its start (blocks, not calendar weeks).
class WeeklyTriggerResolver {
 public:
  // A weeks interval below 1 counts as 1; an empty set of days has no next run.
  static std::optional<Instant> resolveNext(const WeeklyTrigger& trigger,
                                            std::optional<Instant> lastTriggered,
                                            const ScheduleEnvironment& environment);
};

}  // namespace zv
