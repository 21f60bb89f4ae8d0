/*
 * Checks that the search for a trigger's next run is both right and quick. A deliberately slow
 * walk over every step serves as the reference, and random schedules are resolved both ways and
 * compared. Further cases with far-past starts use fixed answers and time limits, because walking
 * them would take too long. The last test feeds in zero, negative and overflowing values, which
 * must still end quickly with a run or with none.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <random>

#include "base/triggers/DailyTrigger.h"
#include "base/triggers/TriggerResolver.h"
#include "base/triggers/WeeklyTrigger.h"
#include "base/triggers/tests/TriggerTestSupport.h"
#include "testing/support/ThreadTime.h"

using namespace trigger_test;
using namespace zv;

namespace {

// A null argument leaves its field absent. So does an empty string, which the parser rejects; a
// present but zero interval has to be set by the caller.
RepetitionPattern repetition(const char* duration, const char* interval) {
  RepetitionPattern pattern;
  if (duration) pattern.duration = TimeDuration::fromIso8601(duration);
  if (interval) pattern.interval = TimeDuration::fromIso8601(interval);
  return pattern;
}

// The walk one candidate and one day at a time, with nothing skipped: what resolution must
// answer.
std::optional<DateComponents> nextPermitted(const DateComponents& time,
                                            const TriggerResolver::Schedule& schedule,
                                            const Calendar& calendar) {
  auto candidate = time;
  // The cap of 100,000 days, over 270 years, turns an endless search into a test failure.
  for (int day = 0; day < 100'000; ++day) {
    const auto included = schedule.calendar.nextIncludedTime(candidate, calendar);
    if (!included) return std::nullopt;
    const auto days = calendar.wholeDays(*schedule.trigger.start, *included);
    // Days since the start are grouped into blocks, and only every blockInterval-th block is
    // permitted. With blocks of 7 days and an interval of 2, day 10 lies in block 1 and is
    // refused, while day 14 opens block 2 and is accepted. If the days can't be counted, the time
    // is accepted as it is.
    if (!days || (*days / schedule.blockDays) % schedule.blockInterval == 0) return included;
    // The next candidate lies a day after the included time, not after the old candidate, so days
    // the calendar has already skipped are not tried again.
    candidate = *(*included + TimeDuration::days(1));
  }
  ADD_FAILURE() << "no permitted day";
  return std::nullopt;
}

std::optional<Instant> walkEveryStep(const TriggerResolver::Schedule& schedule,
                                     std::optional<Instant> last,
                                     const ScheduleEnvironment& environment) {
  const auto calendar = environment.calendar();
  const auto& start = *schedule.trigger.start;
  // The step comes from TriggerResolver itself and the calendars from the triggers, so the walk
  // checks the search for the next run but is no independent check of those inputs.
  const auto step = TriggerResolver::step(schedule);
  auto next = schedule.calendar.nextIncludedTime(start, calendar);
  if (last) {
    // After an earlier run the walk sets out one step past it instead of at the start. A sum that
    // overflows means there is no next run.
    const auto afterLast = calendar.components(*last) + step;
    next = afterLast ? nextPermitted(*afterLast, schedule, calendar) : std::nullopt;
  }
  const auto now = calendar.components(environment.now());
  for (int i = 0; next && i < 10'000'000; ++i) {
    // The end is tested before the present, so a candidate past the end finishes the walk. A
    // candidate exactly at the end may still run.
    if (schedule.trigger.end && calendar.isAfter(*next, *schedule.trigger.end)) return std::nullopt;
    // Both conditions are needed: a last run before the start could otherwise lead to a run that
    // comes too early. A candidate equal to the present counts.
    if (calendar.isOnOrAfter(*next, now) && calendar.isOnOrAfter(*next, start)) {
      return calendar.instant(*next);
    }
    const auto stepped = *next + step;
    next = stepped ? nextPermitted(*stepped, schedule, calendar) : std::nullopt;
  }
  // Reached with a candidate left only when the step limit ran out, which would make the reference
  // answer worthless.
  if (next) ADD_FAILURE() << "the walk did not end";
  return std::nullopt;
}

// Measures the calling thread's processor time instead of elapsed time, so that a busy machine
// does not break the limits. The body has to do its work on this thread.
template <typename Body>
std::chrono::milliseconds timed(Body body) {
  const auto begin = testing_support::threadProcessorTime();
  body();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      testing_support::threadProcessorTime() - begin);
}

}  // namespace

TEST(TriggerResolverTest, AFarPastStartWithAShortIntervalResolvesAtOnceToTheSameInstant) {
  const auto berlin = zone("Europe/Berlin");
  const auto newYork = zone("America/New_York");
  struct Case {
    // A reference, so the zones have to outlive the table; here they are locals of the test
    // declared before it.
    const TimeZone& in;
    const char* start;
    const char* duration;
    const char* interval;
    std::int64_t daysInterval;
    const char* now;
    const char* expected;
  };
  // The distances rule out a plain walk: 731 days of minutes are over a million steps, and the
  // one-second cases from June 2022 to March 2024 need about 56 million. The window of eight hours
  // from 09:00 closes at 17:00, so 17:30 moves on to the next morning.
  const Case cases[] = {
      {berlin, "2022-06-01 00:00:00", nullptr, "PT1M", 1, "2024-06-01 12:00:30",
       "2024-06-01 12:01:00"},
      {berlin, "2022-06-01 09:00:00", "PT8H", "PT1M", 1, "2024-06-01 12:00:30",
       "2024-06-01 12:01:00"},
      {berlin, "2022-06-01 09:00:00", "PT8H", "PT1M", 1, "2024-06-01 17:30:00",
       "2024-06-02 09:00:00"},
      // 731 days from the start to 1 June 2024; the next multiple of 7 is day 735.
      {berlin, "2022-06-01 09:00:00", "PT8H", "PT1M", 7, "2024-06-01 12:00:00",
       "2024-06-05 09:00:00"},
      {newYork, "2022-06-01 00:00:00", nullptr, "PT1S", 1, "2024-03-10 01:59:59",
       "2024-03-10 01:59:59"},
      {newYork, "2022-06-01 00:00:00", nullptr, "PT1S", 1, "2024-03-10 03:00:00",
       "2024-03-10 03:00:00"},
      {newYork, "2022-06-01 00:00:00", nullptr, "PT1M", 1, "2024-11-03 01:30:30",
       "2024-11-03 01:31:00"},
  };
  for (const auto& c : cases) {
    const DailyTrigger trigger(boundary(c.start, c.in), std::nullopt, std::nullopt, c.daysInterval,
                               repetition(c.duration, c.interval));
    const FixedScheduleEnvironment environment(at(c.now, c.in), c.in);
    std::optional<Instant> next;
    const auto elapsed = timed([&] { next = trigger.resolveNext(std::nullopt, environment); });
    EXPECT_EQ(show(next, c.in), c.expected) << c.start << " every " << c.interval;
    EXPECT_LT(elapsed, std::chrono::milliseconds(500)) << c.start << " every " << c.interval;
  }

  // A century of seven-minute steps, over every daylight-saving change since 1924: the answer
  // is the first wall-clock time on the seven-minute grid from the start at or after now.
  const DailyTrigger century(boundary("1924-01-01 00:00:00", newYork), std::nullopt, std::nullopt,
                             1, repetition(nullptr, "PT7M"));
  const FixedScheduleEnvironment environment(at("2024-06-01 12:00:00", newYork), newYork);
  std::optional<Instant> next;
  const auto elapsed = timed([&] { next = century.resolveNext(std::nullopt, environment); });
  // The difference is taken between wall-clock times, so offset changes along the way do not shift
  // the grid.
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(
                           wall("2024-06-01 12:00:00") - wall("1924-01-01 00:00:00"))
                           .count();
  // Adding 6 before the division rounds up to a multiple of 7: 15 minutes become 21, while 14 stay
  // 14.
  const auto grid = wall("1924-01-01 00:00:00") + std::chrono::minutes((minutes + 6) / 7 * 7);
  EXPECT_EQ(next, newYork.instantOf(grid));
  EXPECT_LT(elapsed, std::chrono::milliseconds(1000));
}

TEST(TriggerResolverTest, SkippingAnswersWhatTheWalkOfEveryStepAnswers) {
  const char* zones[] = {"Europe/Berlin", "America/New_York", "Australia/Sydney", "UTC",
                         "Asia/Kolkata"};
  const char* durations[] = {nullptr, "PT1H", "PT8H", "PT4H", "PT23H", "PT24H"};
  const char* intervals[] = {nullptr, "PT5M",  "PT7M", "PT13M",  "PT59M", "PT3H", "PT1H",
                             "PT90M", "PT25H", "P1D",  "P2DT3H", "P1M",   ""};
  // Instants near daylight-saving changes of the zones above, and ordinary ones.
  const char* nows[] = {"2024-03-10 06:00:00", "2024-03-31 00:30:00", "2024-04-07 15:00:00",
                        "2024-10-06 15:00:00", "2024-10-27 01:30:00", "2024-11-03 05:00:00",
                        "2024-06-15 12:00:00", "2025-01-01 00:00:00"};
  // The fixed seed lets a failing round be repeated.
  std::mt19937_64 random(20240601);
  // The array is taken by reference because sizeof would measure only a pointer if it decayed.
  const auto pick = [&](auto& array) {
    return array[random() % (sizeof(array) / sizeof(array[0]))];
  };
  for (int round = 0; round < 1000; ++round) {
    const auto in = zone(pick(zones));
    // Moves the present up to twelve hours to either side of the listed instant, so that rounds
    // fall before, inside and after a clock change.
    const auto now =
        utc(pick(nows)) + std::chrono::seconds(random() % 86400) - std::chrono::hours(12);
    const auto calendar = Calendar(in);
    // The start lies less than 40 days back, which keeps the walk of every step affordable even at
    // five-minute intervals.
    const auto startInstant = now - std::chrono::minutes(random() % (40 * 24 * 60));
    auto start = calendar.components(startInstant);
    // Gives the start the shape of a boundary read from XML, with whole minutes and neither
    // nanosecond nor weekday.
    start.second = 0;
    start.nanosecond.reset();
    start.weekday.reset();
    std::optional<DateComponents> end;
    // About one round in three has an end, from ten days before the present to just under ten days
    // after it, so expired triggers occur too.
    if (random() % 3 == 0) {
      end = calendar.components(now + std::chrono::minutes(random() % (20 * 24 * 60)) -
                                std::chrono::hours(10 * 24));
    }
    const char* interval = pick(intervals);
    auto pattern = repetition(pick(durations), interval);
    // The empty string in the table stands for an interval that is present but zero, which the
    // helper cannot produce.
    if (interval != nullptr && *interval == '\0') pattern.interval = TimeDuration();
    std::optional<Instant> last;
    // The factor runs from 0/90 to 99/90, so the last run can also lie after the present, by up to
    // a tenth of the distance from the start.
    if (random() % 2 == 0) last = startInstant + (now - startInstant) * (random() % 100) / 90;
    const FixedScheduleEnvironment environment(now, in);

    const bool weekly = random() % 2 == 0;
    const DailyTrigger daily(start, end, std::nullopt, 1 + random() % 9, pattern);
    // A mask from 1 to 127 sets at least one of seven bits, so the set of weekdays is never empty.
    const WeeklyTrigger weeklyTrigger(start, end, std::nullopt, 1 + random() % 3,
                                      DaysOfWeek(1 + random() % 127), pattern);
    const auto dailyCalendar = daily.dailyCalendar();
    const auto weeklyCalendar = weeklyTrigger.weeklyCalendar();
    // The same schedule type serves both kinds: a daily trigger counts blocks of one day, a weekly
    // one blocks of seven.
    const TriggerResolver::Schedule schedule =
        weekly ? TriggerResolver::Schedule{weeklyTrigger, weeklyTrigger.randomDelay, weeklyCalendar,
                                           7, weeklyTrigger.weeksInterval}
               : TriggerResolver::Schedule{daily, daily.randomDelay, dailyCalendar, 1,
                                           daily.daysInterval};
    const auto expected = walkEveryStep(schedule, last, environment);
    const auto resolved = weekly ? weeklyTrigger.resolveNext(last, environment)
                                 : daily.resolveNext(last, environment);
    // Stops at the first mismatch and prints the round's inputs. The comparison is of text in
    // whole seconds.
    ASSERT_EQ(show(resolved, in), show(expected, in))
        << "round " << round << " zone " << in.identifier() << " start " << start.description()
        << " now " << show(now, in) << " interval " << (interval ? interval : "-") << " last "
        << show(last, in) << (weekly ? " weekly" : " daily");
  }
}

TEST(TriggerResolverTest, FaultyValuesEndInBoundedTime) {
  const auto berlin = zone("Europe/Berlin");
  const FixedScheduleEnvironment environment(at("2024-06-01 12:00:00", berlin), berlin);
  const auto start = boundary("2022-06-01 09:00:00", berlin);
  // Resolves a daily trigger that began at 09:00 two years earlier, with the present at noon, and
  // holds each call to the time limit. Today's run has passed, so a plain daily step leads to
  // 09:00 tomorrow.
  const auto resolveDaily = [&](std::int64_t daysInterval, RepetitionPattern pattern,
                                std::optional<Instant> last = std::nullopt) {
    std::optional<Instant> next;
    const auto elapsed = timed([&] {
      next = DailyTrigger(start, std::nullopt, std::nullopt, daysInterval, pattern)
                 .resolveNext(last, environment);
    });
    EXPECT_LT(elapsed, std::chrono::milliseconds(500));
    return show(next, berlin);
  };
  // An empty interval element is no interval: a step of one day.
  RepetitionPattern emptyInterval;
  emptyInterval.interval = TimeDuration();
  EXPECT_EQ(resolveDaily(1, emptyInterval), "2024-06-02 09:00:00");
  // With a last run given, the search begins by adding the step to it, and a zero step would
  // return the same time again.
  EXPECT_EQ(resolveDaily(1, emptyInterval, at("2024-06-01 09:00:00", berlin)),
            "2024-06-02 09:00:00");
  RepetitionPattern zeroInterval;
  zeroInterval.interval = TimeDuration::fromIso8601("P0Y0M0DT0H0M0S");
  EXPECT_EQ(resolveDaily(1, zeroInterval), "2024-06-02 09:00:00");
  // Intervals of days and weeks below 1 count as 1.
  EXPECT_EQ(resolveDaily(0, {}), "2024-06-02 09:00:00");
  EXPECT_EQ(resolveDaily(-5, {}), "2024-06-02 09:00:00");
  // 1 June 2024 is a Saturday, so the coming Monday is the 3rd; the interval of 0 does not block
  // that week.
  EXPECT_EQ(show(WeeklyTrigger(start, std::nullopt, std::nullopt, 0, DaysOfWeek::monday, {})
                     .resolveNext(std::nullopt, environment),
                 berlin),
            "2024-06-03 09:00:00");
  // Only the start's own day is permitted; the next one lies beyond any calendar.
  EXPECT_EQ(resolveDaily(std::numeric_limits<std::int64_t>::max(), {}), "none");
  // Arithmetic that overflows gives no next run.
  RepetitionPattern hugeInterval;
  hugeInterval.interval = TimeDuration::days(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(resolveDaily(1, hugeInterval), "none");
  RepetitionPattern yearsInterval;
  yearsInterval.interval = TimeDuration::fromIso8601("P9223372036854775807Y");
  // The last run makes the search add the interval to the year 2024 straight away, which exceeds
  // 64 bits.
  EXPECT_EQ(resolveDaily(1, yearsInterval, at("2024-06-01 09:00:00", berlin)), "none");
  // Here the schedule itself is ordinary and only the random delay is too large to add.
  const DailyTrigger hugeDelay(start, std::nullopt,
                               TimeDuration::fromIso8601("PT9223372036854775807S"), 1, {});
  EXPECT_EQ(show(hugeDelay.resolveNext(std::nullopt, environment), berlin), "none");
}
