#pragma once

#include <optional>

#include "base/triggers/TimeDuration.h"

namespace zv {

// How runs repeat within a day: `duration` is the length of the window opened at each day's
// start time, `interval` the time from one run to the next.
struct RepetitionPattern {
  std::optional<TimeDuration> duration;
  std::optional<TimeDuration> interval;
  std::optional<bool> stopAtDurationEnd;

  // The interval to step by. An interval that moves nothing (an empty element reads as one)
  // would keep a schedule from ever moving forward, so it counts as none.
  std::optional<TimeDuration> effectiveInterval() const;

  friend bool operator==(const RepetitionPattern&, const RepetitionPattern&) = default;
};

}  // namespace zv
