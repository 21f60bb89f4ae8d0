/*
 * Checks how a weekly calendar moves a time to a permitted weekday and into its daily window. The
 * helper passes date fields to nextIncludedTime with a Berlin calendar, then prints the resulting
 * instant as Berlin wall time, so results compare as plain strings. Other checks call
 * isTimeIncluded and unchangedUntil directly.
 */
#include <gtest/gtest.h>

#include "base/triggers/WeeklyCalendar.h"
#include "base/triggers/tests/TriggerTestSupport.h"

using namespace trigger_test;
using namespace zv;

namespace {

const auto kWeeklyBerlin = zone("Europe/Berlin");
const Calendar kWeeklyCalendar(kWeeklyBerlin);

std::string next(const WeeklyCalendar& calendar, const DateComponents& time) {
  const auto moved = calendar.nextIncludedTime(time, kWeeklyCalendar);
  return moved ? show(kWeeklyCalendar.instant(*moved), kWeeklyBerlin) : "none";
}

}  // namespace

// A time of day inside the window survives the move: Tuesday 10:00 becomes Friday 10:00. One
// outside it becomes the window's start: Friday 18:00 is past 17:00, so the result is Monday
// 09:00.
TEST(WeeklyCalendarTest, MovesTimesToThePermittedDaysWindow) {
  // 2024-06-04 is a Tuesday.
  const WeeklyCalendar mondayFriday(DailyCalendar(TimeOfDay{9, 0, 0}, TimeOfDay{17, 0, 0}),
                                    DaysOfWeek::monday.united(DaysOfWeek::friday));
  EXPECT_EQ(next(mondayFriday, fields(2024, 6, 4, 10, 0, 0)), "2024-06-07 10:00:00");
  EXPECT_EQ(next(mondayFriday, fields(2024, 6, 7, 18, 0, 0)), "2024-06-10 09:00:00");
  EXPECT_EQ(next(mondayFriday, fields(2024, 6, 5, 8, 0, 0)), "2024-06-07 09:00:00");
  EXPECT_EQ(next(mondayFriday, fields(2024, 6, 10, 12, 0, 0)), "2024-06-10 12:00:00");
  // Over a month end and a leap day.
  const WeeklyCalendar thursdays(DailyCalendar(TimeOfDay{9, 0, 0}, TimeOfDay{9, 0, 0}),
                                 DaysOfWeek::thursday);
  EXPECT_EQ(next(thursdays, fields(2024, 2, 27, 12, 0, 0)), "2024-02-29 12:00:00");
  // 30 February rolls over to Friday 1 March, so the next Thursday is 7 March. A window whose
  // start equals its end leaves 12:00 unchanged.
  EXPECT_EQ(next(thursdays, fields(2024, 2, 30, 12, 0, 0)), "2024-03-07 12:00:00");

  // Friday 03:00 is included although the window opens at 09:00: the weekday alone decides here.
  EXPECT_TRUE(mondayFriday.isTimeIncluded(fields(2024, 6, 7, 3, 0, 0), kWeeklyCalendar));
  EXPECT_FALSE(mondayFriday.isTimeIncluded(fields(2024, 6, 4, 10, 0, 0), kWeeklyCalendar));
  EXPECT_FALSE(mondayFriday.isTimeIncluded(std::nullopt, kWeeklyCalendar));
}

TEST(WeeklyCalendarTest, NoPermittedDayMeansNoTime) {
  const DailyCalendar anyTime(TimeOfDay{9, 0, 0}, TimeOfDay{9, 0, 0});
  EXPECT_EQ(next(WeeklyCalendar(anyTime, DaysOfWeek::none), fields(2024, 6, 4, 10, 0, 0)), "none");
  // The value 128 is not zero, yet it must match no weekday, so testing for an empty set alone
  // would not be enough.
  EXPECT_EQ(next(WeeklyCalendar(anyTime, DaysOfWeek(128)), fields(2024, 6, 4, 10, 0, 0)), "none");
}

TEST(WeeklyCalendarTest, PermittedRunsEndAtMidnightUnlessEveryDayIsPermitted) {
  const DailyCalendar anyTime(TimeOfDay{9, 0, 0}, TimeOfDay{9, 0, 0});
  EXPECT_EQ(WeeklyCalendar(anyTime, DaysOfWeek::monday).unchangedUntil(wall("2024-06-03 10:00:00")),
            wall("2024-06-04 00:00:00"));
  EXPECT_EQ(
      WeeklyCalendar(anyTime, DaysOfWeek::allDays).unchangedUntil(wall("2024-06-03 10:00:00")),
      LocalTime::max());
}
