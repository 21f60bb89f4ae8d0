/*
 * Builds a registration trigger from its XML element, stopping at the first part that fails.
 */
#include "base/triggers/RegistrationTrigger.h"

#include "base/triggers/TriggerXmlReader.h"

namespace zv {

std::expected<RegistrationTrigger, TriggerError> RegistrationTrigger::fromXml(
    const XmlNode& element, const ScheduleEnvironment& environment) {
  auto base = TriggerXmlReader::baseProperties(element, environment.calendar());
  if (!base) return std::unexpected(base.error());
  auto delay = TriggerXmlReader::duration(element, "Delay");
  if (!delay) return std::unexpected(delay.error());
  RegistrationTrigger trigger;
  static_cast<TriggerBase&>(trigger) = std::move(*base);
  // No range check is made on the delay here; it is stored as the reader returned it.
  trigger.delay = std::move(*delay);
  return trigger;
}

}  // namespace zv
