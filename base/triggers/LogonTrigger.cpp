/*
 * Builds a logon trigger from its XML element; it computes no run time, since a logon and not the
 * clock sets it off.
 */
#include "base/triggers/LogonTrigger.h"

#include "base/triggers/TriggerXmlReader.h"

namespace zv {

LogonTrigger::LogonTrigger(std::optional<DateComponents> start, std::optional<DateComponents> end,
                           std::optional<TimeDuration> delay, std::optional<std::string> userSid,
                           RepetitionPattern repetition)
    : TriggerBase{std::move(start), std::move(end), std::move(repetition)},
      delay(std::move(delay)),
      userSid(std::move(userSid)) {}

std::expected<LogonTrigger, TriggerError> LogonTrigger::fromXml(
    const XmlNode& element, const ScheduleEnvironment& environment) {
  auto base = TriggerXmlReader::baseProperties(element, environment.calendar());
  if (!base) return std::unexpected(base.error());
  auto delay = TriggerXmlReader::duration(element, "Delay");
  if (!delay) return std::unexpected(delay.error());
  LogonTrigger trigger;
  // Assigning through the base reference fills only the shared TriggerBase part, so delay and
  // userSid are set separately.
  static_cast<TriggerBase&>(trigger) = std::move(*base);
  trigger.delay = std::move(*delay);
  // Unlike the parts before it, this one has no error path: whatever text() returns is stored as
  // it is.
  trigger.userSid = TriggerXmlReader::text(element, "UserSid");
  return trigger;
}

}  // namespace zv
