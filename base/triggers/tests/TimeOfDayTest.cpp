/*
 * Checks clock times without a date: adding a duration wraps around midnight, and comparison
 * places both times on one day. Ordering works on the resulting moment while equality compares the
 * fields, so the two can disagree about unnormalised times.
 */
#include <gtest/gtest.h>

#include <limits>

#include "base/triggers/TimeOfDay.h"
#include "testing/support/TestRoot.h"

using zv::TimeDuration;
using zv::TimeOfDay;

TEST(TimeOfDayTest, AdditionCarriesUpwardAndWrapsTheHour) {
  struct Case {
    TimeOfDay time;
    const char* duration;
    TimeOfDay expected;
  };
  // Whole days vanish, and the huge hour count leaves its remainder: 9223372036854775807 modulo 24
  // is 7, so 9:00 becomes 16:00.
  const Case cases[] = {
      {{23, 30, 0}, "PT1H", {0, 30, 0}},  {{10, 50, 30}, "PT20M40S", {11, 11, 10}},
      {{10, 0, 0}, "P1D", {10, 0, 0}},    {{9, 0, 0}, "PT24H", {9, 0, 0}},
      {{22, 0, 0}, "PT4H", {2, 0, 0}},    {{9, 0, 0}, "PT150M", {11, 30, 0}},
      {{9, 0, 0}, "PT3725S", {10, 2, 5}}, {{9, 0, 0}, "PT9223372036854775807H", {16, 0, 0}},
  };
  for (const auto& c : cases) {
    const auto sum = c.time.adding(*TimeDuration::fromIso8601(c.duration));
    ASSERT_TRUE(sum) << c.duration;
    EXPECT_EQ(*sum, c.expected) << c.duration;
  }
  zv::DateComponents negative;
  negative.second = std::numeric_limits<std::int64_t>::min();
  // Adding -1 to the smallest 64-bit value overflows, so there is no sum.
  EXPECT_FALSE((TimeOfDay{0, 0, -1}.adding(TimeDuration(negative))));
}

TEST(TimeOfDayTest, OrdersAsTimesOfOneDay) {
  EXPECT_TRUE((TimeOfDay{9, 0, 0} < TimeOfDay{17, 0, 0}));
  EXPECT_TRUE((TimeOfDay{8, 59, 59} < TimeOfDay{9, 0, 0}));
  // 480 minutes are 8 hours, so 9:480 is the same moment as 17:00: not less, but less or equal.
  EXPECT_TRUE((TimeOfDay{9, 480, 0} == TimeOfDay{9, 480, 0}));
  EXPECT_FALSE((TimeOfDay{9, 480, 0} < TimeOfDay{17, 0, 0}));
  EXPECT_TRUE((TimeOfDay{9, 480, 0} <= TimeOfDay{17, 0, 0}));
  EXPECT_TRUE((TimeOfDay{25, 0, 0} > TimeOfDay{23, 0, 0}));
  EXPECT_TRUE((TimeOfDay{1, 0, 0} >= TimeOfDay{1, 0, 0}));
  // The same moment written with other fields is not equal.
  EXPECT_FALSE((TimeOfDay{1, 0, 0} == TimeOfDay{0, 60, 0}));
}

TEST(TimeOfDayTest, TimesTooFarOutCompareFalseWithALogLine) {
  testing_support::LogCapture capture;
  const TimeOfDay huge{std::numeric_limits<std::int64_t>::max(), 0, 0};
  EXPECT_FALSE(huge < TimeOfDay{});
  EXPECT_FALSE(TimeOfDay{} < huge);
  EXPECT_TRUE(
      capture->contains("Error comparing TimeOfDays (can't convert to Date); returning false"));
}
