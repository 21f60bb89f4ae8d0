/*
 * Builds a boot trigger from its parts or from XML. fromXml reads the properties shared by all
 * triggers first and the delay second, and returns the first error it meets.
 */
#include "base/triggers/BootTrigger.h"

#include "base/triggers/TriggerXmlReader.h"

namespace zv {

BootTrigger::BootTrigger(std::optional<DateComponents> start, std::optional<DateComponents> end,
                         std::optional<TimeDuration> delay, RepetitionPattern repetition)
    : TriggerBase{std::move(start), std::move(end), std::move(repetition)},
      delay(std::move(delay)) {}

std::expected<BootTrigger, TriggerError> BootTrigger::fromXml(
    const XmlNode& element, const ScheduleEnvironment& environment) {
  auto base = TriggerXmlReader::baseProperties(element, environment.calendar());
  if (!base) return std::unexpected(base.error());
  auto delay = TriggerXmlReader::duration(element, "Delay");
  if (!delay) return std::unexpected(delay.error());
  BootTrigger trigger;
  // Assigns only the base part of the trigger; its own delay has to be set separately.
  static_cast<TriggerBase&>(trigger) = std::move(*base);
  trigger.delay = std::move(*delay);
  return trigger;
}

}  // namespace zv
