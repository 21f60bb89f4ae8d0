/*
 * Pins down how a duration is read from ISO 8601 text, converted to seconds, tested for zero and
 * added to calendar fields. Parsed fields keep their numbers uncarried, and an absent field stays
 * distinct from a zero one. The later tests build inputs with the same parser and dereference the
 * result unchecked, so a parsing failure is best looked for in the first two tests.
 */
#include <gtest/gtest.h>

#include <limits>

#include "base/triggers/TimeDuration.h"
#include "base/triggers/tests/TriggerTestSupport.h"

using namespace trigger_test;
using zv::DateComponents;
using zv::TimeDuration;

TEST(TimeDurationTest, ReadsIso8601DurationsWithTheFieldsGiven) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> year, month, day, hour, minute, second;
  };
  // Weeks have no field of their own here and become days, so P2W gives day 14. Nothing is carried
  // upward: PT36H stays 36 hours.
  const Case cases[] = {
      {"P1D", {}, {}, 1, {}, {}, {}},       {"PT1H30M", {}, {}, {}, 1, 30, {}},
      {"P1Y2M3DT4H5M6S", 1, 2, 3, 4, 5, 6}, {"P2W", {}, {}, 14, {}, {}, {}},
      {"PT0S", {}, {}, {}, {}, {}, 0},      {"P1M", {}, 1, {}, {}, {}, {}},
      {"PT36H", {}, {}, {}, 36, {}, {}},
  };
  for (const auto& c : cases) {
    const auto duration = TimeDuration::fromIso8601(c.text);
    ASSERT_TRUE(duration) << c.text;
    const auto& fields = duration->components();
    EXPECT_EQ(fields.year, c.year) << c.text;
    EXPECT_EQ(fields.month, c.month) << c.text;
    EXPECT_EQ(fields.day, c.day) << c.text;
    EXPECT_EQ(fields.hour, c.hour) << c.text;
    EXPECT_EQ(fields.minute, c.minute) << c.text;
    EXPECT_EQ(fields.second, c.second) << c.text;
  }
}

TEST(TimeDurationTest, RejectsEverythingElse) {
  // P1317624576693539402W fits 64 bits as a count of weeks but not as days: times 7 it is
  // 9223372036854775814, which is 7 above the maximum.
  for (const char* text : {"",
                           " P1D",
                           "P1D ",
                           "p1d",
                           "P",
                           "PT",
                           "P1DT",
                           "1D",
                           "P1H",
                           "PT1D",
                           "P1M1Y",
                           "P1D1D",
                           "P1.5D",
                           "PT1.5S",
                           "P-1D",
                           "-P1D",
                           "P1W2D",
                           "PW",
                           "P99999999999999999999D",
                           "P1317624576693539402W",
                           "PT1H garbage"}) {
    EXPECT_FALSE(TimeDuration::fromIso8601(text)) << text;
  }
}

TEST(TimeDurationTest, SecondsCountDaysAndTimeButNotMonthsOrYears) {
  EXPECT_EQ(TimeDuration::fromIso8601("P1D")->asSeconds(), 86400);
  EXPECT_EQ(TimeDuration::fromIso8601("PT1H30M")->asSeconds(), 5400);
  // Months and years have no fixed length in seconds, so they add nothing: P1YT3S leaves only its
  // 3.
  EXPECT_EQ(TimeDuration::fromIso8601("P1M")->asSeconds(), 0);
  EXPECT_EQ(TimeDuration::fromIso8601("P1YT3S")->asSeconds(), 3);
  EXPECT_EQ(TimeDuration::fromIso8601("P1W")->asSeconds(), 604800);
  EXPECT_EQ(TimeDuration().asSeconds(), 0);
  // Half the maximum fits as a day count, but multiplied by 86400 it overflows, which gives no
  // value instead of a wrapped number.
  EXPECT_EQ(TimeDuration::days(std::numeric_limits<std::int64_t>::max() / 2).asSeconds(),
            std::nullopt);
}

TEST(TimeDurationTest, ZeroMeansEveryFieldZeroOrAbsent) {
  EXPECT_TRUE(TimeDuration().isZero());
  EXPECT_TRUE(TimeDuration::fromIso8601("PT0S")->isZero());
  EXPECT_TRUE(TimeDuration::fromIso8601("P0Y0M0DT0H0M0S")->isZero());
  EXPECT_FALSE(TimeDuration::fromIso8601("P1M")->isZero());
  EXPECT_FALSE(TimeDuration::fromIso8601("P1Y")->isZero());
  EXPECT_FALSE(TimeDuration::seconds(1).isZero());
}

TEST(TimeDurationTest, AdditionIsFieldWiseAndNotNormalised) {
  auto start = fields(2024, 1, 31, 10, 0, 0);
  start.timeZone = zone("Europe/Berlin");
  start.weekday = 4;
  const auto sum = start + TimeDuration::days(1);
  ASSERT_TRUE(sum);
  // The sum keeps day 32 and the zone, drops the weekday, which the added day would make stale,
  // and turns the unset nanosecond and weekOfYear into 0.
  auto expected = fields(2024, 1, 32, 10, 0, 0);
  expected.timeZone = zone("Europe/Berlin");
  expected.nanosecond = 0;
  expected.weekOfYear = 0;
  EXPECT_EQ(*sum, expected);
  // The components' own zone wins over the calendar's UTC, and 32 January resolves to 1 February.
  EXPECT_EQ(zv::Calendar(zone("UTC")).instant(*sum),
            at("2024-02-01 10:00:00", zone("Europe/Berlin")));

  // Each field is subtracted alone, 0 - 1 hours and 0 - 30 minutes, without borrowing from the
  // day.
  const auto difference = fields(2024, 3, 1, 0, 0, 0) - *TimeDuration::fromIso8601("PT1H30M");
  ASSERT_TRUE(difference);
  EXPECT_EQ(difference->hour, -1);
  EXPECT_EQ(difference->minute, -30);
  EXPECT_FALSE(difference->timeZone);

  EXPECT_FALSE(fields(2024, 1, std::numeric_limits<std::int64_t>::max(), 0, 0, 0) +
               TimeDuration::days(1));
}
