/*
 * Checks two answers a trigger gives from its boundaries and repetition: whether the present lies
 * within its bounds, and which daily window it covers. The first test fixes the present with an
 * environment, so no result depends on the machine's clock. The window test needs no environment,
 * since the window follows from the start and the duration alone.
 */
#include <gtest/gtest.h>

#include "base/triggers/TriggerBase.h"
#include "base/triggers/tests/TriggerTestSupport.h"

using namespace trigger_test;
using namespace zv;

TEST(TriggerBaseTest, WithinBoundsNeedsEveryBoundaryItHasToHold) {
  const auto berlin = zone("Europe/Berlin");
  const FixedScheduleEnvironment environment(at("2024-06-01 12:00:00", berlin), berlin);
  const auto past = boundary("2024-05-01 00:00:00", berlin);
  const auto future = boundary("2024-07-01 00:00:00", berlin);
  const auto now = boundary("2024-06-01 12:00:00", berlin);
  // The same instant written in another zone.
  const auto nowInTokyo = boundary("2024-06-01 19:00:00", zone("Asia/Tokyo"));
  struct Case {
    std::optional<DateComponents> start;
    std::optional<DateComponents> end;
    bool expected;
  };
  // Both boundaries are inclusive, so a start or an end equal to the present still counts as
  // within bounds. A trigger with neither boundary is out of bounds. Boundaries compare as
  // instants: 19:00 in Tokyo is 12:00 in Berlin.
  const Case cases[] = {
      {{}, {}, false},
      {future, {}, false},
      {past, {}, true},
      {now, {}, true},
      {{}, future, true},
      {{}, past, false},
      {{}, nowInTokyo, true},
      {past, future, true},
      // An expired trigger is out of bounds even though its start has passed.
      {past, past, false},
      {future, future, false},
  };
  for (const auto& c : cases) {
    TriggerBase trigger{c.start, c.end, {}};
    EXPECT_EQ(trigger.isWithinBounds(environment), c.expected)
        << (c.start ? c.start->description() : "-") << " / "
        << (c.end ? c.end->description() : "-");
  }
}

TEST(TriggerBaseTest, DailyWindowStartsAtTheStartsTimeAndLastsTheRepetitionDuration) {
  const auto berlin = zone("Europe/Berlin");
  struct Case {
    std::optional<DateComponents> start;
    const char* duration;
    TimeOfDay windowStart;
    TimeOfDay windowEnd;
  };
  // The window's end is a time of day and wraps: 22:00 plus four hours is 02:00. A missing
  // duration and a full day both give an end equal to the start, and a missing start counts as
  // midnight.
  const Case cases[] = {
      {boundary("2024-06-01 22:00:00", berlin), "PT4H", {22, 0, 0}, {2, 0, 0}},
      {boundary("2024-06-01 09:15:30", berlin), "PT8H", {9, 15, 30}, {17, 15, 30}},
      {boundary("2024-06-01 09:00:00", berlin), nullptr, {9, 0, 0}, {9, 0, 0}},
      {boundary("2024-06-01 09:00:00", berlin), "P1D", {9, 0, 0}, {9, 0, 0}},
      {boundary("2024-06-01 09:00:00", berlin), "PT24H", {9, 0, 0}, {9, 0, 0}},
      {std::nullopt, "PT1H", {0, 0, 0}, {1, 0, 0}},
  };
  for (const auto& c : cases) {
    TriggerBase trigger{c.start, {}, {}};
    if (c.duration != nullptr) trigger.repetition.duration = TimeDuration::fromIso8601(c.duration);
    EXPECT_EQ(trigger.dailyCalendar(), DailyCalendar(c.windowStart, c.windowEnd))
        << (c.duration ? c.duration : "no duration");
  }
}
