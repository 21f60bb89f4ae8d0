#include <gtest/gtest.h>

#include "base/triggers/DailyTrigger.h"
#include "base/triggers/tests/TriggerTestSupport.h"
#include "testing/support/TestRoot.h"

using namespace trigger_test;
using namespace zv;

namespace {

struct DailyScenario {
  const char* zone = "Europe/Berlin";
  const char* start = nullptr;
  const char* end = nullptr;
  const char* duration = nullptr;
  const char* interval = nullptr;
  std::int64_t daysInterval = 1;
  const char* last = nullptr;
  const char* now = nullptr;
  const char* expected = nullptr;
};

std::string resolveDaily(const DailyScenario& s) {
  const auto in = zone(s.zone);
  RepetitionPattern repetition;
  if (s.duration) repetition.duration = TimeDuration::fromIso8601(s.duration);
  if (s.interval) repetition.interval = TimeDuration::fromIso8601(s.interval);
  const DailyTrigger trigger(s.start ? std::optional(boundary(s.start, in)) : std::nullopt,
                             s.end ? std::optional(boundary(s.end, in)) : std::nullopt,
                             std::nullopt, s.daysInterval, repetition);
  const FixedScheduleEnvironment environment(at(s.now, in), in);
  const auto last = s.last ? std::optional(at(s.last, in)) : std::nullopt;
  return show(trigger.resolveNext(last, environment), in);
}

}  // namespace

TEST(DailyTriggerResolverTest, ResolvesTheNextRunAcrossDaysMonthEndsAndLeapDays) {
  const DailyScenario scenarios[] = {
      // Start in the future: the start itself.
      {.start = "2024-06-10 09:00:00",
       .now = "2024-06-01 12:00:00",
       .expected = "2024-06-10 09:00:00"},
      // Start in the past: the next day at the start's time.
      {.start = "2024-05-01 09:00:00",
       .now = "2024-06-01 12:00:00",
       .expected = "2024-06-02 09:00:00"},
      // Every third day from the start: day 33 after 1 May.
      {.start = "2024-05-01 09:00:00",
       .daysInterval = 3,
       .now = "2024-06-01 12:00:00",
       .expected = "2024-06-03 09:00:00"},
      // A candidate equal to now is taken.
      {.start = "2024-05-01 09:00:00",
       .now = "2024-06-02 09:00:00",
       .expected = "2024-06-02 09:00:00"},
      // An hour after the last run inside the 09:00-17:00 window...
      {.start = "2024-05-01 09:00:00",
       .duration = "PT8H",
       .interval = "PT1H",
       .last = "2024-06-01 10:00:00",
       .now = "2024-06-01 10:30:00",
       .expected = "2024-06-01 11:00:00"},
      // ...and past its end, the next day's window start.
      {.start = "2024-05-01 09:00:00",
       .duration = "PT8H",
       .interval = "PT1H",
       .last = "2024-06-01 16:30:00",
       .now = "2024-06-01 16:45:00",
       .expected = "2024-06-02 09:00:00"},
      // A last run in the future is not clamped to now.
      {.start = "2024-05-01 09:00:00",
       .duration = "PT8H",
       .interval = "PT1H",
       .last = "2024-06-05 10:00:00",
       .now = "2024-06-01 12:00:00",
       .expected = "2024-06-05 11:00:00"},
      // Past the end boundary there is no next run.
      {.start = "2024-05-01 09:00:00",
       .end = "2024-06-01 11:30:00",
       .duration = "PT8H",
       .interval = "PT1H",
       .last = "2024-06-01 11:00:00",
       .now = "2024-06-01 11:10:00",
       .expected = "none"},
      {.start = "2024-05-01 09:00:00",
       .end = "2024-05-20 00:00:00",
       .now = "2024-06-01 12:00:00",
       .expected = "none"},
      // No start, no run.
      {.now = "2024-06-01 12:00:00", .expected = "none"},
      // Month and year ends, leap and common years.
      {.start = "2024-01-31 09:00:00",
       .now = "2024-01-31 10:00:00",
       .expected = "2024-02-01 09:00:00"},
      {.start = "2024-02-28 09:00:00",
       .now = "2024-02-28 10:00:00",
       .expected = "2024-02-29 09:00:00"},
      {.start = "2023-02-28 09:00:00",
       .now = "2023-02-28 10:00:00",
       .expected = "2023-03-01 09:00:00"},
      {.start = "2024-12-01 23:30:00",
       .now = "2024-12-31 23:45:00",
       .expected = "2025-01-01 23:30:00"},
      {.start = "2024-01-01 09:00:00",
       .daysInterval = 30,
       .now = "2024-01-31 10:00:00",
       .expected = "2024-03-01 09:00:00"},
      // A window crossing midnight: the hourly runs stop at its end and resume at its start.
      {.start = "2024-05-01 22:00:00",
       .duration = "PT4H",
       .interval = "PT1H",
       .last = "2024-06-01 01:00:00",
       .now = "2024-06-01 01:30:00",
       .expected = "2024-06-01 22:00:00"},
      {.start = "2024-05-01 22:00:00",
       .duration = "PT4H",
       .interval = "PT1H",
       .last = "2024-06-01 23:00:00",
       .now = "2024-06-01 23:30:00",
       .expected = "2024-06-02 00:00:00"},
      // Hourly runs from the start keep to the window day after day, not round the clock.
      {.start = "2024-05-01 22:00:00",
       .duration = "PT4H",
       .interval = "PT1H",
       .now = "2024-06-01 12:00:00",
       .expected = "2024-06-01 22:00:00"},
      {.start = "2024-05-01 22:00:00",
       .duration = "PT4H",
       .interval = "PT1H",
       .now = "2024-06-02 00:30:00",
       .expected = "2024-06-02 01:00:00"},
      {.start = "2024-05-01 22:00:00",
       .duration = "PT4H",
       .interval = "PT3H",
       .last = "2024-06-01 23:00:00",
       .now = "2024-06-01 23:30:00",
       .expected = "2024-06-02 22:00:00"},
  };
  for (const auto& s : scenarios) {
    EXPECT_EQ(resolveDaily(s), s.expected) << s.start << " last " << (s.last ? s.last : "-");
  }
}

TEST(DailyTriggerResolverTest, DaylightSavingChangesInTwoZones) {
  const DailyScenario scenarios[] = {
      // A run time in the spring gap moves forward by the gap; the next day is itself again.
      {.zone = "America/New_York",
       .start = "2024-03-01 02:30:00",
       .now = "2024-03-10 00:00:00",
       .expected = "2024-03-10 03:30:00"},
      {.zone = "America/New_York",
       .start = "2024-03-01 02:30:00",
       .now = "2024-03-10 04:00:00",
       .expected = "2024-03-11 02:30:00"},
      {.zone = "Europe/Berlin",
       .start = "2024-03-01 02:30:00",
       .now = "2024-03-31 00:00:00",
       .expected = "2024-03-31 03:30:00"},
      // Hourly over the gap: 01:00 and an hour is the non-existent 02:00, which is 03:00.
      {.zone = "America/New_York",
       .start = "2024-03-01 00:00:00",
       .interval = "PT1H",
       .last = "2024-03-10 01:00:00",
       .now = "2024-03-10 01:00:00",
       .expected = "2024-03-10 03:00:00"},
      // Over the autumn change a day is 25 hours long and the time of day holds.
      {.zone = "America/New_York",
       .start = "2024-10-01 09:00:00",
       .now = "2024-11-03 10:00:00",
       .expected = "2024-11-04 09:00:00"},
      {.zone = "Europe/Berlin",
       .start = "2024-10-01 09:00:00",
       .daysInterval = 2,
       .now = "2024-10-26 12:00:00",
       .expected = "2024-10-27 09:00:00"},
  };
  for (const auto& s : scenarios) {
    EXPECT_EQ(resolveDaily(s), s.expected) << s.zone << " " << s.start << " now " << s.now;
  }
  // An ambiguous autumn time is its earlier instant, still in summer time.
  const auto berlin = zone("Europe/Berlin");
  const DailyTrigger trigger(boundary("2024-10-01 02:30:00", berlin), std::nullopt, std::nullopt, 1,
                             {});
  const FixedScheduleEnvironment environment(at("2024-10-27 00:00:00", berlin), berlin);
  EXPECT_EQ(trigger.resolveNext(std::nullopt, environment), utc("2024-10-27 00:30:00"));
}

TEST(DailyTriggerResolverTest, RandomDelayMovesTheRunByUpTo99PercentAndBackIntoTheWindow) {
  const auto berlin = zone("Europe/Berlin");
  RepetitionPattern window;
  window.duration = TimeDuration::fromIso8601("PT8H");
  const DailyTrigger trigger(boundary("2024-05-01 09:00:00", berlin), std::nullopt,
                             TimeDuration::fromIso8601("PT2H"), 1, window);
  const auto run = at("2024-06-02 09:00:00", berlin);
  std::set<std::int64_t> delays;
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    const FixedScheduleEnvironment environment(at("2024-06-01 12:00:00", berlin), berlin, seed);
    const auto next = trigger.resolveNext(std::nullopt, environment);
    ASSERT_TRUE(next);
    const auto delay = std::chrono::duration_cast<std::chrono::seconds>(*next - run).count();
    EXPECT_GE(delay, 0);
    EXPECT_LE(delay, 7128);  // 99 % of two hours
    delays.insert(delay);
  }
  EXPECT_GT(delays.size(), 150u);

  // A delay that leaves the window moves to the next window start; the end is not tested again.
  const DailyTrigger lateInWindow(boundary("2024-05-01 16:30:00", berlin),
                                  boundary("2024-06-02 00:00:00", berlin),
                                  TimeDuration::fromIso8601("PT5H"), 1,
                                  RepetitionPattern{TimeDuration::fromIso8601("PT1H"), {}, {}});
  int movedToNextDay = 0;
  for (std::uint64_t seed = 1; seed <= 50; ++seed) {
    const FixedScheduleEnvironment environment(at("2024-06-01 12:00:00", berlin), berlin, seed);
    const auto next = show(lateInWindow.resolveNext(std::nullopt, environment), berlin);
    if (next == "2024-06-02 16:30:00") {
      ++movedToNextDay;
    } else {
      EXPECT_GE(next, "2024-06-01 16:30:00");
      EXPECT_LT(next, "2024-06-01 17:30:00");
    }
  }
  EXPECT_GT(movedToNextDay, 0);

  // A delay worth nothing delays nothing.
  for (const char* nothing : {"PT0S", "P1M"}) {
    const DailyTrigger none(boundary("2024-05-01 09:00:00", berlin), std::nullopt,
                            TimeDuration::fromIso8601(nothing), 1, {});
    const FixedScheduleEnvironment environment(at("2024-06-01 12:00:00", berlin), berlin);
    EXPECT_EQ(show(none.resolveNext(std::nullopt, environment), berlin), "2024-06-02 09:00:00");
  }
}

TEST(DailyTriggerResolverTest, LogsItsStepsUnderItsCategory) {
  testing_support::LogCapture capture;
  resolveDaily({.start = "2024-05-01 09:00:00", .now = "2024-06-01 12:00:00"});
  EXPECT_TRUE(
      capture->contains("TriggerResolver: trigger.start = <timeZone: Europe/Berlin year: "
                        "2024 month: 5 day: 1 hour: 9 minute: 0 second: 0> (or "
                        "2024-05-01 07:00:00 +0000)."));
  EXPECT_TRUE(
      capture->contains("TriggerResolver: nrt past now (adding random delay before "
                        "returning)"));
  EXPECT_TRUE(capture->contains("TriggerResolver: retVal = <"));
  for (const auto& line : capture->lines()) EXPECT_EQ(line.category, "triggerresolver");
  capture->clear();
  resolveDaily({.now = "2024-06-01 12:00:00"});
  EXPECT_TRUE(capture->contains("TriggerResolver: Missing start date."));
}
