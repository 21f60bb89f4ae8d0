#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "base/triggers/DaysOfWeek.h"
#include "base/triggers/ScheduleEnvironment.h"
#include "base/triggers/TimeDuration.h"
#include "base/triggers/TriggerBase.h"
#include "base/triggers/TriggerError.h"
#include "base/triggers/WeeklyCalendar.h"
#include "base/xml/XmlNode.h"

namespace zv {

// Fires on the days of `daysOfWeek`, in every `weeksInterval`-th block of seven days counted
// from its start boundary, inside the daily window of its repetition.
struct WeeklyTrigger : TriggerBase {
  static constexpr std::string_view kindName = "WeeklyTrigger";

  std::optional<TimeDuration> randomDelay;
  std::int64_t weeksInterval = 1;
  DaysOfWeek daysOfWeek;

  WeeklyTrigger() = default;
  WeeklyTrigger(std::optional<DateComponents> start, std::optional<DateComponents> end,
                std::optional<TimeDuration> randomDelay, std::int64_t weeksInterval,
                DaysOfWeek daysOfWeek, RepetitionPattern repetition);

  static std::expected<WeeklyTrigger, TriggerError> fromXml(
      const XmlNode& element,
      const ScheduleEnvironment& environment = ScheduleEnvironment::system());

  // The next run after the last one (none when it never ran), or none when there is none.
  std::optional<Instant> resolveNext(
      std::optional<Instant> lastTriggered,
      const ScheduleEnvironment& environment = ScheduleEnvironment::system()) const;
  // The daily window on the days of `daysOfWeek`.
  WeeklyCalendar weeklyCalendar() const;

  friend bool operator==(const WeeklyTrigger&, const WeeklyTrigger&) = default;
};

}  // namespace zv
