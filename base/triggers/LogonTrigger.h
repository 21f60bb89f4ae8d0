#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/triggers/ScheduleEnvironment.h"
#include "base/triggers/TimeDuration.h"
#include "base/triggers/TriggerBase.h"
#include "base/triggers/TriggerError.h"
#include "base/xml/XmlNode.h"

namespace zv {

// Fires when a user logs on (the user whose security identifier `userSid` holds, when it is
// given), after its delay.
struct LogonTrigger : TriggerBase {
  static constexpr std::string_view kindName = "LogonTrigger";

  std::optional<TimeDuration> delay;
  // Stored as the server wrote it; nothing here checks it.
  std::optional<std::string> userSid;

  LogonTrigger() = default;
  LogonTrigger(std::optional<DateComponents> start, std::optional<DateComponents> end,
               std::optional<TimeDuration> delay, std::optional<std::string> userSid,
               RepetitionPattern repetition);

  static std::expected<LogonTrigger, TriggerError> fromXml(
      const XmlNode& element,
      const ScheduleEnvironment& environment = ScheduleEnvironment::system());

  friend bool operator==(const LogonTrigger&, const LogonTrigger&) = default;
};

}  // namespace zv
