#pragma once

#include <optional>

#include "base/triggers/DailyTrigger.h"
#include "base/triggers/ScheduleEnvironment.h"

namespace zv {

// Next runs of a daily trigger: inside its daily window, on every daysInterval-th day from its
// start.
class DailyTriggerResolver {
 public:
  // A days interval below 1 counts as 1.
  static std::optional<Instant> resolveNext(const DailyTrigger& trigger,
                                            std::optional<Instant> lastTriggered,
                                            const ScheduleEnvironment& environment);
};

}  // namespace zv
