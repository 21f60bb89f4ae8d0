/*
 * Checks how a daily window of permitted times moves a candidate to the next permitted one, tests
 * membership and tells how long a permitted time stays so. A window runs from an inclusive start
 * to an exclusive end and may cross midnight when the end is the earlier time of day. Candidates
 * are raw components that may be out of range, and they are read through the shared Berlin
 * calendar, which the helper also uses to turn results into comparable text.
 */
#include <gtest/gtest.h>

#include "base/triggers/DailyCalendar.h"
#include "base/triggers/tests/TriggerTestSupport.h"

using namespace trigger_test;
using namespace zv;

namespace {

const auto kDailyBerlin = zone("Europe/Berlin");
// Has to stay below the zone it is built from, since objects at namespace scope in one file are
// initialised in the order of their definitions.
const Calendar kDailyCalendar(kDailyBerlin);

// Goes through an instant, so a result left as 32 January prints as 1 February. The optional is
// dereferenced unchecked, so this is only for calendars and times that are sure to yield a value.
std::string next(const DailyCalendar& calendar, const DateComponents& time) {
  return show(kDailyCalendar.instant(*calendar.nextIncludedTime(time, kDailyCalendar)),
              kDailyBerlin);
}

}  // namespace

// The end is already outside: 17:00 moves to 09:00 the next day, and 02:00 in the late window
// moves to 22:00 the same day, while 01:00 stays put because it belongs to the window opened the
// evening before. In the last row hour 57 is two days and nine hours, so the candidate is itself
// 09:00 on 5 June and is kept.
TEST(DailyCalendarTest, MovesTimesIntoTheWindow) {
  const DailyCalendar nineToFive(TimeOfDay{9, 0, 0}, TimeOfDay{17, 0, 0});
  const DailyCalendar lateNight(TimeOfDay{22, 0, 0}, TimeOfDay{2, 0, 0});
  struct Case {
    // A reference, so the windows must be declared before the table and outlive it.
    const DailyCalendar& calendar;
    DateComponents time;
    const char* expected;
  };
  const Case cases[] = {
      {nineToFive, fields(2024, 6, 3, 8, 0, 0), "2024-06-03 09:00:00"},
      {nineToFive, fields(2024, 6, 3, 12, 0, 0), "2024-06-03 12:00:00"},
      {nineToFive, fields(2024, 6, 3, 17, 0, 0), "2024-06-04 09:00:00"},
      {nineToFive, fields(2024, 6, 3, 23, 0, 0), "2024-06-04 09:00:00"},
      {nineToFive, fields(2024, 1, 31, 18, 0, 0), "2024-02-01 09:00:00"},
      {nineToFive, fields(2024, 2, 28, 18, 0, 0), "2024-02-29 09:00:00"},
      {nineToFive, fields(2024, 12, 31, 18, 0, 0), "2025-01-01 09:00:00"},
      {lateNight, fields(2024, 6, 3, 23, 30, 0), "2024-06-03 23:30:00"},
      {lateNight, fields(2024, 6, 3, 1, 0, 0), "2024-06-03 01:00:00"},
      {lateNight, fields(2024, 6, 3, 2, 0, 0), "2024-06-03 22:00:00"},
      {lateNight, fields(2024, 6, 3, 21, 0, 0), "2024-06-03 22:00:00"},
      // Stepped past midnight without being normalised: 23:00 plus 200 minutes is 02:20 the
      // next day, after the window, whatever the unwrapped time of day says.
      {lateNight, fields(2024, 6, 3, 23, 200, 0), "2024-06-04 22:00:00"},
      {lateNight, fields(2024, 6, 3, 23, 120, 0), "2024-06-04 01:00:00"},
      // A step of two days past the window still lands after the candidate, not before it.
      {nineToFive, fields(2024, 6, 3, 57, 0, 0), "2024-06-05 09:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next(c.calendar, c.time), c.expected) << c.time.description();
  }
  EXPECT_TRUE(nineToFive.isTimeIncluded(fields(2024, 6, 3, 9, 0, 0), kDailyCalendar));
  EXPECT_FALSE(nineToFive.isTimeIncluded(fields(2024, 6, 3, 17, 0, 0), kDailyCalendar));
  // No time at all counts as not included.
  EXPECT_FALSE(nineToFive.isTimeIncluded(std::nullopt, kDailyCalendar));
  EXPECT_TRUE(lateNight.isTimeIncluded(fields(2024, 6, 3, 1, 59, 59), kDailyCalendar));
}

TEST(DailyCalendarTest, KeepsDayNumbersAndDropsTheZoneWhenMovingToAWindowStart) {
  const DailyCalendar nineToFive(TimeOfDay{9, 0, 0}, TimeOfDay{17, 0, 0});
  const auto moved = nineToFive.nextIncludedTime(fields(2024, 1, 31, 18, 0, 0), kDailyCalendar);
  // The next day is made by adding one to the day number, giving 32 January rather than 1
  // February. Comparing the components directly, not through the text helper, is what makes this
  // visible.
  EXPECT_EQ(moved, fields(2024, 1, 32, 9, 0, 0));
  auto inWindow = fields(2024, 1, 31, 10, 0, 0);
  inWindow.timeZone = zone("UTC");
  auto relabelled = fields(2024, 1, 31, 10, 0, 0);
  relabelled.timeZone = kDailyBerlin;
  // The zone is replaced without converting the hour: 10:00 marked UTC comes back as 10:00 in
  // Berlin, although the same instant would be 11:00 there in January.
  EXPECT_EQ(nineToFive.nextIncludedTime(inWindow, kDailyCalendar), relabelled);
}

// Without bounds the two questions part ways: nextIncludedTime hands the time back with the
// calendar's zone, yet isTimeIncluded says no. A caller cannot take a returned time as proof that
// it is included.
TEST(DailyCalendarTest, EqualBoundsPermitEverythingAndNoBoundsPermitNothing) {
  const DailyCalendar wholeDay(TimeOfDay{9, 0, 0}, TimeOfDay{9, 0, 0});
  const DailyCalendar unbounded;
  for (const auto& time : {fields(2024, 6, 3, 3, 0, 0), fields(2024, 6, 3, 23, 59, 59)}) {
    auto expected = time;
    expected.timeZone = kDailyBerlin;
    EXPECT_EQ(wholeDay.nextIncludedTime(time, kDailyCalendar), expected);
    EXPECT_TRUE(wholeDay.isTimeIncluded(time, kDailyCalendar));
    EXPECT_EQ(unbounded.nextIncludedTime(time, kDailyCalendar), expected);
    EXPECT_FALSE(unbounded.isTimeIncluded(time, kDailyCalendar));
  }
}

// The answer is the window's end on the right day: from 23:00 the late window closes at 02:00
// tomorrow, from 01:00 at 02:00 today. A time outside the window has no answer, equal bounds never
// close and so give the largest local time, and a bound with hour 25 gives none.
TEST(DailyCalendarTest, TellsHowLongAPermittedTimeStaysPermitted) {
  const DailyCalendar nineToFive(TimeOfDay{9, 0, 0}, TimeOfDay{17, 0, 0});
  const DailyCalendar lateNight(TimeOfDay{22, 0, 0}, TimeOfDay{2, 0, 0});
  EXPECT_EQ(nineToFive.unchangedUntil(wall("2024-06-03 10:00:00")), wall("2024-06-03 17:00:00"));
  EXPECT_EQ(nineToFive.unchangedUntil(wall("2024-06-03 18:00:00")), std::nullopt);
  EXPECT_EQ(lateNight.unchangedUntil(wall("2024-06-03 23:00:00")), wall("2024-06-04 02:00:00"));
  EXPECT_EQ(lateNight.unchangedUntil(wall("2024-06-03 01:00:00")), wall("2024-06-03 02:00:00"));
  EXPECT_EQ(DailyCalendar(TimeOfDay{9, 0, 0}, TimeOfDay{9, 0, 0})
                .unchangedUntil(wall("2024-06-03 01:00:00")),
            LocalTime::max());
  EXPECT_EQ(DailyCalendar(TimeOfDay{25, 0, 0}, TimeOfDay{2, 0, 0})
                .unchangedUntil(wall("2024-06-03 01:00:00")),
            std::nullopt);
}
