/*
 * Declares the trigger for system start: the shared trigger properties plus an optional delay,
 * read from XML through fromXml.
 */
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

// Fires when the system starts, after its delay.
struct BootTrigger : TriggerBase {
  static constexpr std::string_view kindName = "BootTrigger";

  std::optional<TimeDuration> delay;

  BootTrigger() = default;
  BootTrigger(std::optional<DateComponents> start, std::optional<DateComponents> end,
              std::optional<TimeDuration> delay, RepetitionPattern repetition);

  // Only the environment's calendar is used, for reading the base properties.
  static std::expected<BootTrigger, TriggerError> fromXml(
      const XmlNode& element,
      const ScheduleEnvironment& environment = ScheduleEnvironment::system());

  // Compares the base properties as well as the delay.
  friend bool operator==(const BootTrigger&, const BootTrigger&) = default;
};

}  // namespace zv
