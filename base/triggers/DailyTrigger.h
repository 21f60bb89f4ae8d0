#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "base/triggers/ScheduleEnvironment.h"
#include "base/triggers/TimeDuration.h"
#include "base/triggers/TriggerBase.h"
#include "base/triggers/TriggerError.h"
#include "base/xml/XmlNode.h"

namespace zv {

// Fires every `daysInterval` days, counted from its start boundary, inside the daily window of
// its repetition.
struct DailyTrigger : TriggerBase {
  static constexpr std::string_view kindName = "DailyTrigger";

  std::optional<TimeDuration> randomDelay;
  std::int64_t daysInterval = 1;

  DailyTrigger() = default;
  DailyTrigger(std::optional<DateComponents> start, std::optional<DateComponents> end,
               std::optional<TimeDuration> randomDelay, std::int64_t daysInterval,
               RepetitionPattern repetition);

  static std::expected<DailyTrigger, TriggerError> fromXml(
      const XmlNode& element,
      const ScheduleEnvironment& environment = ScheduleEnvironment::system());

  // The next run after the last one (none when it never ran), or none when there is none.
  std::optional<Instant> resolveNext(
      std::optional<Instant> lastTriggered,
      const ScheduleEnvironment& environment = ScheduleEnvironment::system()) const;

  friend bool operator==(const DailyTrigger&, const DailyTrigger&) = default;
};

}  // namespace zv
