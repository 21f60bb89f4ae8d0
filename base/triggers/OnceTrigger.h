#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "base/triggers/ScheduleEnvironment.h"
#include "base/triggers/TimeDuration.h"
#include "base/triggers/TriggerBase.h"
#include "base/triggers/TriggerError.h"
#include "base/xml/XmlNode.h"

namespace zv {

// Fires at its start boundary (or at once when that has passed); with a repetition interval,
// again an interval after each run, until its end boundary.
struct OnceTrigger : TriggerBase {
  static constexpr std::string_view kindName = "OnceTrigger";

  std::optional<TimeDuration> randomDelay;

  OnceTrigger() = default;
  OnceTrigger(std::optional<DateComponents> start, std::optional<DateComponents> end,
              std::optional<TimeDuration> randomDelay, RepetitionPattern repetition);

  static std::expected<OnceTrigger, TriggerError> fromXml(
      const XmlNode& element,
      const ScheduleEnvironment& environment = ScheduleEnvironment::system());

  // The next run after the last one (none when it never ran), or none when there is none.
  std::optional<Instant> resolveNext(
      std::optional<Instant> lastTriggered,
      const ScheduleEnvironment& environment = ScheduleEnvironment::system()) const;

  friend bool operator==(const OnceTrigger&, const OnceTrigger&) = default;
};

}  // namespace zv
