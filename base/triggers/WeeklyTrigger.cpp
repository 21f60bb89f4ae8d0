/*
 * Builds a weekly trigger from XML or from given values and passes the search for its next run to
 * WeeklyTriggerResolver. The resolver in turn asks the trigger for its calendar, which joins the
 * inherited daily window with the chosen weekdays.
 */
#include "base/triggers/WeeklyTrigger.h"

#include "base/triggers/TriggerXmlReader.h"
#include "base/triggers/WeeklyTriggerResolver.h"

namespace zv {

// The weeks interval is stored as given, even below 1; the resolver raises it when a run is
// computed.
WeeklyTrigger::WeeklyTrigger(std::optional<DateComponents> start, std::optional<DateComponents> end,
                             std::optional<TimeDuration> randomDelay, std::int64_t weeksInterval,
                             DaysOfWeek daysOfWeek, RepetitionPattern repetition)
    : TriggerBase{std::move(start), std::move(end), std::move(repetition)},
      randomDelay(std::move(randomDelay)),
      weeksInterval(weeksInterval),
      daysOfWeek(daysOfWeek) {}

// Reads the parts one after another and returns the first error, so a trigger is never handed out
// half filled. Only "RandomDelay" and "WeeksInterval" may be absent besides the boundaries.
std::expected<WeeklyTrigger, TriggerError> WeeklyTrigger::fromXml(
    const XmlNode& element, const ScheduleEnvironment& environment) {
  auto base = TriggerXmlReader::baseProperties(element, environment.calendar());
  if (!base) return std::unexpected(base.error());
  auto randomDelay = TriggerXmlReader::duration(element, "RandomDelay");
  if (!randomDelay) return std::unexpected(randomDelay.error());
  auto weeksInterval = TriggerXmlReader::intervalOrOne(element, "WeeksInterval");
  if (!weeksInterval) return std::unexpected(weeksInterval.error());
  auto daysOfWeek = TriggerXmlReader::daysOfWeek(element);
  if (!daysOfWeek) return std::unexpected(daysOfWeek.error());
  WeeklyTrigger trigger;
  // Assigning through the base reference replaces just the inherited part; the weekly fields are
  // set after it.
  static_cast<TriggerBase&>(trigger) = std::move(*base);
  trigger.randomDelay = std::move(*randomDelay);
  trigger.weeksInterval = *weeksInterval;
  trigger.daysOfWeek = *daysOfWeek;
  return trigger;
}

std::optional<Instant> WeeklyTrigger::resolveNext(std::optional<Instant> lastTriggered,
                                                  const ScheduleEnvironment& environment) const {
  return WeeklyTriggerResolver::resolveNext(*this, lastTriggered, environment);
}

// Built anew from the current fields at each call, so a calendar obtained earlier does not follow
// later changes to `daysOfWeek`.
WeeklyCalendar WeeklyTrigger::weeklyCalendar() const {
  return WeeklyCalendar(dailyCalendar(), daysOfWeek);
}

}  // namespace zv
