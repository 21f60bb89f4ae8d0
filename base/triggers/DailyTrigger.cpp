/*
 * Builds a daily trigger from its XML element and hands the question of its next run to
 * DailyTriggerResolver, which reads the trigger without changing it.
 */
#include "base/triggers/DailyTrigger.h"

#include "base/triggers/DailyTriggerResolver.h"
#include "base/triggers/TriggerXmlReader.h"

namespace zv {

// Stores the values unchecked: a daysInterval of 0 or less is kept as given and counts as 1 only
// when DailyTriggerResolver builds its schedule.
DailyTrigger::DailyTrigger(std::optional<DateComponents> start, std::optional<DateComponents> end,
                           std::optional<TimeDuration> randomDelay, std::int64_t daysInterval,
                           RepetitionPattern repetition)
    : TriggerBase{std::move(start), std::move(end), std::move(repetition)},
      randomDelay(std::move(randomDelay)),
      daysInterval(daysInterval) {}

std::expected<DailyTrigger, TriggerError> DailyTrigger::fromXml(
    const XmlNode& element, const ScheduleEnvironment& environment) {
  // The parts are read one by one before a trigger exists; the first that fails returns its own
  // error, so no half-filled trigger leaves this method.
  auto base = TriggerXmlReader::baseProperties(element, environment.calendar());
  if (!base) return std::unexpected(base.error());
  auto randomDelay = TriggerXmlReader::duration(element, "RandomDelay");
  if (!randomDelay) return std::unexpected(randomDelay.error());
  auto daysInterval = TriggerXmlReader::intervalOrOne(element, "DaysInterval");
  if (!daysInterval) return std::unexpected(daysInterval.error());
  DailyTrigger trigger;
  static_cast<TriggerBase&>(trigger) = std::move(*base);
  trigger.randomDelay = std::move(*randomDelay);
  trigger.daysInterval = *daysInterval;
  return trigger;
}

std::optional<Instant> DailyTrigger::resolveNext(std::optional<Instant> lastTriggered,
                                                 const ScheduleEnvironment& environment) const {
  return DailyTriggerResolver::resolveNext(*this, lastTriggered, environment);
}

}  // namespace zv
