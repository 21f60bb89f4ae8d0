#pragma once

#include <optional>

#include "base/triggers/OnceTrigger.h"
#include "base/triggers/ScheduleEnvironment.h"

namespace zv {

// Next runs of a once trigger: its start, or now when the start has passed; after a run, the
// last run plus the repetition interval (no next run without one); never past the end boundary
// (the start plus the repetition duration when that applies).
class OnceTriggerResolver {
 public:
  static std::optional<Instant> resolveNext(const OnceTrigger& trigger,
                                            std::optional<Instant> lastTriggered,
                                            const ScheduleEnvironment& environment);
};

}  // namespace zv
