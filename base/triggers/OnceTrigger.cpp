/*
 * Builds a once trigger from its XML element and passes the question of its next run to
 * OnceTriggerResolver.
 */
#include "base/triggers/OnceTrigger.h"

#include "base/triggers/OnceTriggerResolver.h"
#include "base/triggers/TriggerXmlReader.h"

namespace zv {

OnceTrigger::OnceTrigger(std::optional<DateComponents> start, std::optional<DateComponents> end,
                         std::optional<TimeDuration> randomDelay, RepetitionPattern repetition)
    : TriggerBase{std::move(start), std::move(end), std::move(repetition)},
      randomDelay(std::move(randomDelay)) {}

// Boundaries and repetition come first, read with the environment's calendar, then the random
// delay. If both are faulty, the error of the first is the one reported.
std::expected<OnceTrigger, TriggerError> OnceTrigger::fromXml(
    const XmlNode& element, const ScheduleEnvironment& environment) {
  auto base = TriggerXmlReader::baseProperties(element, environment.calendar());
  if (!base) return std::unexpected(base.error());
  auto randomDelay = TriggerXmlReader::duration(element, "RandomDelay");
  if (!randomDelay) return std::unexpected(randomDelay.error());
  OnceTrigger trigger;
  static_cast<TriggerBase&>(trigger) = std::move(*base);
  trigger.randomDelay = std::move(*randomDelay);
  return trigger;
}

// The last run is passed in by the caller and not remembered here, so the same trigger can be
// asked repeatedly without changing.
std::optional<Instant> OnceTrigger::resolveNext(std::optional<Instant> lastTriggered,
                                                const ScheduleEnvironment& environment) const {
  return OnceTriggerResolver::resolveNext(*this, lastTriggered, environment);
}

}  // namespace zv
