#include "base/triggers/TriggerResolver.h"

#include <algorithm>
#include <unordered_map>

#include "base/config/log/LogCategories.h"

namespace zv {

namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// A last guard only: skipping (below) brings real schedules to now in a few hundred steps.
constexpr std::size_t kStepLimit = 1'000'000;
constexpr std::size_t kCycleMemory = 100'000;
constexpr int kPermittedDayPasses = 64;

const platform::Logger& triggerResolverLogger() {
  static const platform::Logger log = commonLogger(LogCategory::triggerResolver);
  return log;
}

std::string describe(const DateComponents& components, const Calendar& calendar) {
  return fmt::format("<{}> (or {})", components.description(),
                     Calendar::describe(calendar.instant(components)));
}

bool isPermittedDay(std::int64_t days, const TriggerResolver::Schedule& schedule) {
  return (days / schedule.blockDays) % schedule.blockInterval == 0;
}

// Whole days to move a candidate `days` after the start towards the next permitted block. It
// lands a day short of that block: a candidate in a daylight-saving gap counts its days from
// the instant the gap moves it to, which can put it one day further on than its wall clock, and
// the walk must still see that day.
std::optional<std::int64_t> daysTowardsNextPermittedBlock(
    std::int64_t days, const TriggerResolver::Schedule& schedule) {
  if (days < 0) return 1;
  const auto block = days / schedule.blockDays;
  std::int64_t targetBlock = 0;
  std::int64_t targetDays = 0;
  if (__builtin_add_overflow(block / schedule.blockInterval, 1, &targetBlock) ||
      __builtin_mul_overflow(targetBlock, schedule.blockInterval, &targetBlock) ||
      __builtin_mul_overflow(targetBlock, schedule.blockDays, &targetDays)) {
    return std::nullopt;
  }
  return std::max<std::int64_t>(1, targetDays - days - 1);
}

// Moves the walk over candidates that lie before now without visiting each. It only ever
// lands on a candidate that the one-step-at-a-time walk reaches, and everything it passes over
// lies before now and before the end boundary, where the walk accepts and rejects nothing; so
// the answer is the same, found in bounded time. It works where wall-clock arithmetic is exact:
// with steps of days, hours, minutes and seconds, within one stretch of the zone's offset.
class Skipper {
 public:
  Skipper(const TriggerResolver::Schedule& schedule, const Calendar& calendar,
          const DateComponents& now)
      : schedule_(schedule), calendar_(calendar) {
    const auto step = TriggerResolver::step(schedule).components();
    const auto stepSeconds = TriggerResolver::step(schedule).asSeconds();
    if (step.year.value_or(0) == 0 && step.month.value_or(0) == 0 &&
        step.weekOfYear.value_or(0) == 0 && step.nanosecond.value_or(0) == 0 && stepSeconds &&
        *stepSeconds > 0) {
      step_ = seconds(*stepSeconds);
    }
    const auto& zone = calendar.timeZone();
    if (const auto start = calendar.instant(*schedule.trigger.start)) {
      startWall_ = zone.wallClockOf(*start);
    }
    horizon_ = calendar.instant(now);
    if (schedule.trigger.end) {
      const auto end = calendar.instant(*schedule.trigger.end);
      horizon_ = (horizon_ && end) ? std::optional(std::min(*horizon_, *end)) : std::nullopt;
    }
    std::int64_t period = 0;
    if (!__builtin_mul_overflow(schedule.blockDays, schedule.blockInterval, &period) &&
        !__builtin_mul_overflow(period, std::int64_t{86'400'000'000}, &period)) {
      period_ = microseconds(period);
    }
  }

  std::optional<DateComponents> skipFrom(const DateComponents& candidate) {
    if (!step_ || !startWall_ || !horizon_) return std::nullopt;
    const auto wall = Calendar::wallClock(candidate);
    if (!wall || *wall < *startWall_) return std::nullopt;
    const auto& zone = calendar_.timeZone();
    const auto instant = zone.instantOf(*wall);
    // A wall-clock time that the zone skips maps to instants out of step with it.
    if (zone.wallClockOf(instant) != *wall) return std::nullopt;
    // Up to the zone's next change every wall-clock time is its instant plus one offset, so the
    // horizon (now, or the end boundary when that is earlier) converts exactly.
    const auto offset = zone.offsetAt(instant);
    auto limit = LocalTime(horizon_->time_since_epoch() + offset);
    const auto change = zone.nextChangeAfter(instant);
    if (change) limit = std::min(limit, LocalTime(change->time_since_epoch() + offset));
    if (*wall + *step_ >= limit) return std::nullopt;

    auto position = skipWithinRun(*wall, limit);
    position = skipCycles(position, limit, change);
    if (position == *wall) return std::nullopt;
    auto result = Calendar::fields(position);
    result.timeZone = zone;
    return result;
  }

 private:
  // Inside the calendar's window and on one permitted day, a step adds the interval and
  // nothing else.
  LocalTime skipWithinRun(LocalTime position, LocalTime limit) const {
    auto components = Calendar::fields(position);
    components.timeZone = calendar_.timeZone();
    const auto days = calendar_.wholeDays(*schedule_.trigger.start, components);
    if (!days || *days < 0 || !isPermittedDay(*days, schedule_)) return position;
    auto until = schedule_.calendar.unchangedUntil(position);
    if (!until) return position;
    if (schedule_.blockInterval > 1) {
      until = std::min(*until, *startWall_ + date::days(*days + 1));
    }
    until = std::min(*until, limit);
    if (*until <= position) return position;
    const auto count = (*until - position - microseconds(1)) / *step_;
    return position + count * *step_;
  }

  // Permitted days repeat every period (blockDays × blockInterval days) and the calendar every
  // day or week, so once the walk is back at the same place in the period it repeats itself, a
  // whole number of periods later each time.
  LocalTime skipCycles(LocalTime position, LocalTime limit, std::optional<Instant> stretch) {
    if (!period_) return position;
    if (stretch != stretch_) {
      seen_.clear();
      stretch_ = stretch;
    }
    const auto offset = (position - *startWall_).count();
    const auto residue = offset % period_->count();
    if (const auto found = seen_.find(residue); found != seen_.end()) {
      const auto shift = position - found->second;
      const auto times = (limit - microseconds(1) - position) / shift;
      if (times > 0) {
        position += times * shift;
        seen_.clear();
      }
    }
    if (seen_.size() >= kCycleMemory) seen_.clear();
    seen_[residue] = position;
    return position;
  }

  const TriggerResolver::Schedule& schedule_;
  const Calendar& calendar_;
  std::optional<seconds> step_;
  std::optional<LocalTime> startWall_;
  std::optional<Instant> horizon_;
  std::optional<microseconds> period_;
  std::optional<Instant> stretch_;
  std::unordered_map<std::int64_t, LocalTime> seen_;
};

}  // namespace

TimeDuration TriggerResolver::step(const Schedule& schedule) {
  return schedule.trigger.repetition.effectiveInterval().value_or(TimeDuration::days(1));
}

std::optional<Instant> TriggerResolver::resolveNext(const Schedule& schedule,
                                                    std::optional<Instant> lastTriggered,
                                                    const ScheduleEnvironment& environment) {
  const auto& trigger = schedule.trigger;
  if (!trigger.start) {
    triggerResolverLogger().debug("TriggerResolver: Missing start date.");
    return std::nullopt;
  }
  const auto calendar = environment.calendar();
  const auto& start = *trigger.start;
  triggerResolverLogger().debug("TriggerResolver: trigger.start = {}.", describe(start, calendar));

  auto next = lastTriggered
                  ? moveNextInterval(calendar.components(*lastTriggered), schedule, calendar)
                  : schedule.calendar.nextIncludedTime(start, calendar);
  if (next) {
    triggerResolverLogger().debug("TriggerResolver: next = {}.", describe(*next, calendar));
  } else {
    triggerResolverLogger().debug("TriggerResolver: next = nil");
  }
  const auto now = calendar.components(environment.now());
  triggerResolverLogger().debug("TriggerResolver: now = {}.", describe(now, calendar));

  Skipper skipper(schedule, calendar, now);
  const auto interval = step(schedule);
  std::optional<DateComponents> result;
  for (std::size_t steps = 0; next && !result; ++steps) {
    const auto& nrt = *next;
    if (steps == kStepLimit) {
      triggerResolverLogger().error("TriggerResolver: no next run found within {} steps; giving up",
                                    kStepLimit);
      return std::nullopt;
    }
    if (!calendar.instant(nrt)) {
      triggerResolverLogger().error(
          "TriggerResolver: candidate <{}> lies beyond the calendar; no next run",
          nrt.description());
      return std::nullopt;
    }
    if (trigger.end && calendar.isAfter(nrt, *trigger.end)) {
      triggerResolverLogger().debug("TriggerResolver: nrt past end");
      return std::nullopt;
    }
    if (calendar.isOnOrAfter(nrt, now) && calendar.isOnOrAfter(nrt, start)) {
      triggerResolverLogger().debug(
          "TriggerResolver: nrt past now (adding random delay before returning)");
      result = nrt;
      if (schedule.randomDelay) {
        const auto delay = schedule.randomDelay->asSeconds();
        if (!delay) {
          triggerResolverLogger().error("TriggerResolver: random delay <{}> overflows; no next run",
                                        schedule.randomDelay->description());
          return std::nullopt;
        }
        result = nextRandom(nrt, *delay, schedule, calendar, environment);
      }
      break;
    }
    const auto stepped = skipper.skipFrom(nrt).value_or(nrt) + interval;
    next = stepped ? nextIncludedTime(*stepped, schedule, calendar) : std::nullopt;
  }

  if (!result) {
    triggerResolverLogger().debug("TriggerResolver: retVal = nil");
    return std::nullopt;
  }
  triggerResolverLogger().debug("TriggerResolver: retVal = <{}>", result->description());
  return calendar.instant(*result);
}

std::optional<DateComponents> TriggerResolver::nextIncludedTime(const DateComponents& time,
                                                                const Schedule& schedule,
                                                                const Calendar& calendar) {
  const auto& start = schedule.trigger.start;
  if (!start) return time;
  auto candidate = time;
  for (int pass = 0; pass < kPermittedDayPasses; ++pass) {
    const auto included = schedule.calendar.nextIncludedTime(candidate, calendar);
    if (!included) return std::nullopt;
    const auto days = calendar.wholeDays(*start, *included);
    if (!days || isPermittedDay(*days, schedule)) return included;
    const auto move = daysTowardsNextPermittedBlock(*days, schedule);
    if (!move) return std::nullopt;
    const auto moved = *included + TimeDuration::days(*move);
    if (!moved) return std::nullopt;
    candidate = *moved;
  }
  triggerResolverLogger().error("TriggerResolver: no permitted day found from <{}>",
                                time.description());
  return std::nullopt;
}

std::optional<DateComponents> TriggerResolver::moveNextInterval(const DateComponents& lastTriggered,
                                                                const Schedule& schedule,
                                                                const Calendar& calendar) {
  const auto candidate = lastTriggered + step(schedule);
  if (!candidate) return std::nullopt;
  return nextIncludedTime(*candidate, schedule, calendar);
}

std::optional<DateComponents> TriggerResolver::nextRandom(const DateComponents& next,
                                                          std::int64_t randomDelaySeconds,
                                                          const Schedule& schedule,
                                                          const Calendar& calendar,
                                                          const ScheduleEnvironment& environment) {
  // A delay of nothing, or less, delays nothing.
  if (randomDelaySeconds <= 0) return next;
  constexpr std::uint64_t kDraws = std::uint64_t{1} << 53;
  const auto draw = environment.randomUpTo(kDraws);
  const double factor = draw == kDraws ? 0.99 : static_cast<double>(draw) * 0x1p-53 * 0.99;
  const auto delay = static_cast<std::int64_t>(static_cast<double>(randomDelaySeconds) * factor);
  const auto candidate = next + TimeDuration::seconds(delay);
  if (!candidate) return std::nullopt;
  if (auto moved = nextIncludedTime(*candidate, schedule, calendar)) return moved;
  return candidate;
}

}  // namespace zv
