/*
 * Runs a table of weekly triggers through resolveNext and compares the next start as wall time in
 * the scenario's own zone. Each scenario supplies the start boundary, the permitted days, an
 * optional repetition, the previous run and a fixed current time, so the outcome does not depend
 * on the real clock. A separate test covers a trigger without permitted days.
 */
#include <gtest/gtest.h>

#include "base/triggers/WeeklyTrigger.h"
#include "base/triggers/tests/TriggerTestSupport.h"

using namespace trigger_test;
using namespace zv;

namespace {

// One row of the table. start and now must be set, because resolveWeekly reads them without a null
// check; a null duration, interval or last means that the trigger has none. Designated
// initialisers must follow the order of these fields, so moving a field breaks the rows that name
// it.
struct WeeklyScenario {
  const char* zone = "Europe/Berlin";
  const char* start = nullptr;
  const char* duration = nullptr;
  const char* interval = nullptr;
  std::int64_t weeksInterval = 1;
  DaysOfWeek days;
  const char* last = nullptr;
  const char* now = nullptr;
  const char* expected = nullptr;
};

std::string resolveWeekly(const WeeklyScenario& s) {
  const auto in = zone(s.zone);
  RepetitionPattern repetition;
  if (s.duration) repetition.duration = TimeDuration::fromIso8601(s.duration);
  if (s.interval) repetition.interval = TimeDuration::fromIso8601(s.interval);
  // The boundary, the previous run and the current time are read in the same zone that the result
  // is printed in, so the strings of a row can be compared directly.
  const WeeklyTrigger trigger(boundary(s.start, in), std::nullopt, std::nullopt, s.weeksInterval,
                              s.days, repetition);
  const FixedScheduleEnvironment environment(at(s.now, in), in);
  const auto last = s.last ? std::optional(at(s.last, in)) : std::nullopt;
  return show(trigger.resolveNext(last, environment), in);
}

const auto kMondayFriday = DaysOfWeek::monday.united(DaysOfWeek::friday);

}  // namespace

// With two-week intervals, blocks 0, 2, 4 and so on are permitted. From 6 May, 3 June is day 28
// and so in block 4; once its run has passed, block 5 is skipped and 17 June, day 42, opens block
// 6. From Thursday 2 May, block 1 covers 9 to 15 May, so Monday 13 May is passed over for Thursday
// 16 May. The eight-hour window from 09:00 excludes its end: after 16:00 the next hourly run would
// be 17:00, so Monday 09:00 follows. A start of 02:30 inside a clock gap moves to 03:30.
TEST(WeeklyTriggerResolverTest, ResolvesTheNextPermittedDayInPermittedBlocks) {
  // 2024-05-06 and 2024-06-03 are Mondays.
  const WeeklyScenario scenarios[] = {
      {.start = "2024-05-06 09:00:00",
       .duration = "PT8H",
       .days = kMondayFriday,
       .now = "2024-06-04 10:00:00",
       .expected = "2024-06-07 09:00:00"},
      {.start = "2024-05-06 09:00:00",
       .duration = "PT8H",
       .days = kMondayFriday,
       .now = "2024-06-07 18:00:00",
       .expected = "2024-06-10 09:00:00"},
      // Every second block of seven days from the start: 3 June is in block 4, 10 June in 5.
      {.start = "2024-05-06 09:00:00",
       .weeksInterval = 2,
       .days = DaysOfWeek::monday,
       .now = "2024-06-04 10:00:00",
       .expected = "2024-06-17 09:00:00"},
      {.start = "2024-05-06 09:00:00",
       .weeksInterval = 2,
       .days = DaysOfWeek::monday,
       .now = "2024-06-03 08:00:00",
       .expected = "2024-06-03 09:00:00"},
      // Blocks count from the start, not calendar weeks: a Thursday start makes Thursday to
      // Wednesday blocks.
      {.start = "2024-05-02 09:00:00",
       .weeksInterval = 2,
       .days = DaysOfWeek::monday.united(DaysOfWeek::thursday),
       .now = "2024-05-07 10:00:00",
       .expected = "2024-05-16 09:00:00"},
      // Over a year end.
      {.start = "2024-12-30 09:00:00",
       .days = DaysOfWeek::wednesday,
       .now = "2024-12-31 12:00:00",
       .expected = "2025-01-01 09:00:00"},
      // Hourly within the window on a permitted day, then the next permitted day.
      {.start = "2024-05-06 09:00:00",
       .duration = "PT8H",
       .interval = "PT1H",
       .days = kMondayFriday,
       .last = "2024-06-07 15:00:00",
       .now = "2024-06-07 15:10:00",
       .expected = "2024-06-07 16:00:00"},
      {.start = "2024-05-06 09:00:00",
       .duration = "PT8H",
       .interval = "PT1H",
       .days = kMondayFriday,
       .last = "2024-06-07 16:00:00",
       .now = "2024-06-07 16:10:00",
       .expected = "2024-06-10 09:00:00"},
      // Daylight-saving gaps in two zones.
      {.start = "2024-03-03 02:30:00",
       .days = DaysOfWeek::sunday,
       .now = "2024-03-30 12:00:00",
       .expected = "2024-03-31 03:30:00"},
      {.zone = "America/New_York",
       .start = "2024-03-03 02:30:00",
       .days = DaysOfWeek::sunday,
       .now = "2024-03-09 12:00:00",
       .expected = "2024-03-10 03:30:00"},
  };
  for (const auto& s : scenarios) {
    // The start and current time are added to the message because the rows have no names, and the
    // loop goes on after a mismatch.
    EXPECT_EQ(resolveWeekly(s), s.expected) << s.start << " now " << s.now;
  }
}

TEST(WeeklyTriggerResolverTest, AnEmptySetOfDaysHasNoNextRun) {
  EXPECT_EQ(
      resolveWeekly(
          {.start = "2024-05-06 09:00:00", .days = DaysOfWeek::none, .now = "2024-06-04 10:00:00"}),
      "none");
  // A previous run and an hourly interval must not revive the trigger: repetition cannot produce a
  // start when no day is permitted.
  EXPECT_EQ(resolveWeekly({.start = "2024-05-06 09:00:00",
                           .interval = "PT1H",
                           .days = DaysOfWeek::none,
                           .last = "2024-06-01 10:00:00",
                           .now = "2024-06-04 10:00:00"}),
            "none");
}
