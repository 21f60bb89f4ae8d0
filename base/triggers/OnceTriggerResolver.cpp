/*
 * Works out when a once trigger runs next. A candidate is taken from the start or from the last
 * run plus the interval, moved up to now if it is overdue, checked against the end and then
 * shifted by a random delay. The work is done on DateComponents, and the calendar turns the result
 * into an instant only at the last step. Each stage is logged at debug level.
 */
#include "base/triggers/OnceTriggerResolver.h"

#include "base/config/log/LogCategories.h"

namespace zv {

namespace {

const platform::Logger& onceTriggerResolverLogger() {
  static const platform::Logger log = commonLogger(LogCategory::onceTriggerResolver);
  return log;
}

std::string instantOf(const std::optional<DateComponents>& components, const Calendar& calendar) {
  return components ? Calendar::describe(calendar.instant(*components)) : "nil";
}

std::string descriptionOf(const std::optional<DateComponents>& components) {
  return components ? components->description() : "nil";
}

// The end of the runs: the end boundary, or the start plus the repetition duration when there is
// no end boundary or stopAtDurationEnd says so.
std::optional<DateComponents> endBoundary(const OnceTrigger& trigger) {
  const auto& duration = trigger.repetition.duration;
  if (!duration || (trigger.end && trigger.repetition.stopAtDurationEnd != true)) {
    return trigger.end;
  }
  return *trigger.start + *duration;
}

}  // namespace

std::optional<Instant> OnceTriggerResolver::resolveNext(const OnceTrigger& trigger,
                                                        std::optional<Instant> lastTriggered,
                                                        const ScheduleEnvironment& environment) {
  if (!trigger.start) {
    onceTriggerResolverLogger().debug("OnceTriggerResolver: Missing start date.");
    return std::nullopt;
  }
  const auto calendar = environment.calendar();
  const auto& start = *trigger.start;
  onceTriggerResolverLogger().debug("OnceTriggerResolver: trigger.start = <{}> (or {}).",
                                    start.description(), instantOf(start, calendar));

  std::optional<DateComponents> next = start;
  // After a run the start no longer affects the candidate, only an end derived from it. Without an
  // interval the trigger has had its single run.
  if (lastTriggered) {
    const auto interval = trigger.repetition.effectiveInterval();
    if (!interval) return std::nullopt;
    next = calendar.components(*lastTriggered) + *interval;
    if (!next) return std::nullopt;
  }
  onceTriggerResolverLogger().debug("OnceTriggerResolver: next = <{}> (or {}).",
                                    next->description(), instantOf(next, calendar));

  const auto end = endBoundary(trigger);
  onceTriggerResolverLogger().debug("OnceTriggerResolver: endBoundary = {} (or {}).",
                                    descriptionOf(end), instantOf(end, calendar));
  // With a duration set, the end can be absent only when start plus duration could not be
  // computed; stopping here keeps the trigger from repeating without limit.
  if (trigger.repetition.duration && !end) return std::nullopt;

  const auto now = calendar.components(environment.now());
  onceTriggerResolverLogger().debug("OnceTriggerResolver: now = <{}> (or {})", now.description(),
                                    instantOf(now, calendar));
  auto nrt = *next;
  // Overdue runs collapse into one: with a last run at 08:00, an interval of one hour and now at
  // 11:30, the candidate 09:00 becomes 11:30. This must precede the end check, so that a trigger
  // whose end has passed gives no run.
  if (calendar.isBefore(nrt, now)) {
    onceTriggerResolverLogger().debug("OnceTriggerResolver: nrt < now; updating nrt to now");
    nrt = now;
  }
  onceTriggerResolverLogger().debug("OnceTriggerResolver: nrt = {} (or {}).", nrt.description(),
                                    instantOf(nrt, calendar));
  // A run exactly at the end is still allowed here, whereas a delayed one below must fall strictly
  // before it.
  if (end && !calendar.isOnOrBefore(nrt, *end)) return std::nullopt;

  if (trigger.randomDelay) {
    const auto seconds = trigger.randomDelay->asSeconds();
    if (!seconds) {
      onceTriggerResolverLogger().error(
          "OnceTriggerResolver: random delay <{}> overflows; no next run",
          trigger.randomDelay->description());
      return std::nullopt;
    }
    onceTriggerResolverLogger().debug("OnceTriggerResolver: randomDelay = {}", *seconds);
    // A delay of nothing, or less, has no offset to draw and delays nothing.
    if (*seconds > 0) {
      // The bound is included in the draw, hence the minus 1: a delay of 30 gives an offset of 0
      // to 29 seconds.
      const auto offset = static_cast<std::int64_t>(
          environment.randomUpTo(static_cast<std::uint64_t>(*seconds) - 1));
      const auto delayed = nrt + TimeDuration::seconds(offset);
      // A delay that would reach the end is dropped, not shortened: with the end at 10:00:00, a
      // run at 09:59:50 and an offset of 15 stays at 09:59:50.
      if (delayed && (!end || calendar.isBefore(*delayed, *end))) {
        nrt = *delayed;
        onceTriggerResolverLogger().debug("OnceTriggerResolver: nrt = {} (or {}).",
                                          nrt.description(), instantOf(nrt, calendar));
      }
    }
  }

  const auto answer = calendar.instant(nrt);
  onceTriggerResolverLogger().debug("OnceTriggerResolver: retVal = {}", Calendar::describe(answer));
  return answer;
}

}  // namespace zv
