/*
 * Declares a trigger tied to an event instead of a time, which is why it offers parsing and
 * comparison but no resolveNext.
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

// Fires after the agent registers with its management server, after its delay.
struct RegistrationTrigger : TriggerBase {
  static constexpr std::string_view kindName = "RegistrationTrigger";

  std::optional<TimeDuration> delay;

  RegistrationTrigger() = default;

  static std::expected<RegistrationTrigger, TriggerError> fromXml(
      const XmlNode& element,
      const ScheduleEnvironment& environment = ScheduleEnvironment::system());

  // Covers the TriggerBase part as well as the delay, so triggers that differ only in a boundary
  // are unequal.
  friend bool operator==(const RegistrationTrigger&, const RegistrationTrigger&) = default;
};

}  // namespace zv
