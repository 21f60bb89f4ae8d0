#pragma once

#include <optional>

#include "base/triggers/DailyCalendar.h"
#include "base/triggers/DateComponents.h"
#include "base/triggers/RepetitionPattern.h"
#include "base/triggers/ScheduleEnvironment.h"

namespace zv {

// What every trigger kind has: its boundaries and its repetition. Boundaries read from XML
// carry the zone that was current when they were read, so they keep their instant when the
// machine's zone changes later.
struct TriggerBase {
  std::optional<DateComponents> start;
  std::optional<DateComponents> end;
  RepetitionPattern repetition;

  // Whether now lies within the boundaries: on or after the start and on or before the end,
  // each when present. A trigger with neither boundary is not within bounds.
  bool isWithinBounds(const ScheduleEnvironment& environment = ScheduleEnvironment::system()) const;

  // The window of each day in which the trigger may fire: from the start's time of day (00:00:00
  // without a start) for the repetition's duration (hours, minutes and seconds only; the whole
  // day without a duration).
  DailyCalendar dailyCalendar() const;

  friend bool operator==(const TriggerBase&, const TriggerBase&) = default;
};

}  // namespace zv
