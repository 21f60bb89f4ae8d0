/*
 * Pins down how calendar fields become wall-clock times and instants, and how two such times are
 * counted apart and ordered. The first table goes through the static wallClock, which needs no
 * zone, while the later tests build a Calendar for a zone and feed it components or boundaries
 * that may carry a zone of their own. Fields are 64-bit and may lie far outside their usual range,
 * so both rollover and failed conversion are covered. The ordering test also reads the captured
 * log, because there a false result alone does not tell a real answer from a refusal.
 */
#include <gtest/gtest.h>

#include <limits>

#include "base/triggers/Calendar.h"
#include "base/triggers/tests/TriggerTestSupport.h"
#include "testing/support/TestRoot.h"

using namespace trigger_test;
using zv::Calendar;
using zv::DateComponents;

namespace {

// Renders the lenient reading as text so that a table row can state it. An empty result becomes
// "none", and the floor to whole seconds drops fractions: 2'500'000'000 nanoseconds after midnight
// shows as 00:00:02.
std::string wallText(const DateComponents& components) {
  const auto local = Calendar::wallClock(components);
  if (!local) return "none";
  return date::format(
      "%F %T",
      date::local_seconds(std::chrono::floor<std::chrono::seconds>(*local).time_since_epoch()));
}

}  // namespace

// Each field is carried into the next larger one instead of being rejected. Day 400 of January
// 2024 passes the 366 days of that leap year and leaves day 34 of 2025, which is 3 February; 09:00
// with minute 480 is eight hours later, 17:00. Components with nothing set read as the first day
// of year 1. Years too large to represent and sums that would overflow 64 bits must give no value,
// not a wrapped date.
TEST(CalendarTest, OutOfRangeFieldsRollOverLeniently) {
  struct Case {
    DateComponents components;
    const char* expected;
  };
  // 15 January 2024 is a Monday in the third week, so week 40 and weekday 3 both contradict it.
  // The expected row shows that year, month and day win and the week fields are ignored.
  auto withWeek = fields(2024, 1, 15, 10, 0, 0);
  withWeek.weekOfYear = 40;
  withWeek.weekday = 3;
  auto nanoseconds = fields(2024, 1, 1, 0, 0, 0);
  nanoseconds.nanosecond = 2'500'000'000;
  const Case cases[] = {
      {fields(2024, 1, 32, 9, 0, 0), "2024-02-01 09:00:00"},
      {fields(2024, 13, 1, 0, 0, 0), "2025-01-01 00:00:00"},
      {fields(2024, 0, 1, 0, 0, 0), "2023-12-01 00:00:00"},
      {fields(2024, 3, 0, 0, 0, 0), "2024-02-29 00:00:00"},
      {fields(2023, 2, 29, 0, 0, 0), "2023-03-01 00:00:00"},
      {fields(2024, 2, 29, 0, 0, 0), "2024-02-29 00:00:00"},
      {fields(2024, 12, 31, 24, 0, 0), "2025-01-01 00:00:00"},
      {fields(2024, 1, 1, 0, -1, 0), "2023-12-31 23:59:00"},
      {fields(2024, 1, 1, 9, 480, 0), "2024-01-01 17:00:00"},
      {fields(2024, -1, 1, 0, 0, 0), "2023-11-01 00:00:00"},
      {fields(2024, 1, 400, 0, 0, 0), "2025-02-03 00:00:00"},
      {withWeek, "2024-01-15 10:00:00"},
      {nanoseconds, "2024-01-01 00:00:02"},
      {DateComponents{}, "0001-01-01 00:00:00"},
      {fields(40000, 1, 1, 0, 0, 0), "none"},
      {fields(std::numeric_limits<std::int64_t>::max(), 1, 1, 0, 0, 0), "none"},
      {fields(2024, 1, 1, std::numeric_limits<std::int64_t>::max(), 0, 0), "none"},
      {fields(2024, std::numeric_limits<std::int64_t>::min(), 1, 0, 0, 0), "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wallText(c.components), c.expected) << c.components.description();
  }
}

TEST(CalendarTest, ComponentsOfAnInstantCarryZoneAndWeekdayAndReadBackToIt) {
  const Calendar berlin(zone("Europe/Berlin"));
  // Berlin is an hour ahead of UTC in February, so 23:30 on the leap day is already 00:30 on 1
  // March there. Day and month change along with the hour, which a plain shift of the hour would
  // miss.
  const auto instant = utc("2024-02-29 23:30:00") + std::chrono::microseconds(250);
  const auto components = berlin.components(instant);
  EXPECT_EQ(components.timeZone, zone("Europe/Berlin"));
  EXPECT_EQ(components.year, 2024);
  EXPECT_EQ(components.month, 3);
  EXPECT_EQ(components.day, 1);
  EXPECT_EQ(components.hour, 0);
  EXPECT_EQ(components.minute, 30);
  // 250 microseconds are 250'000 nanoseconds. The fraction has to survive here, or the round trip
  // back to the instant below would fail.
  EXPECT_EQ(components.nanosecond, 250'000);
  EXPECT_EQ(components.weekday, 6);  // Friday
  EXPECT_EQ(berlin.instant(components), instant);
  // Components without a zone are read in the calendar's zone, with one in their own.
  EXPECT_EQ(Calendar(zone("UTC")).instant(fields(2024, 3, 1, 0, 30, 0)),
            utc("2024-03-01 00:30:00"));
  // The components carry Berlin, which overrides the UTC of this calendar, so 00:30 is still read
  // as 23:30 UTC on the day before.
  EXPECT_EQ(Calendar(zone("UTC")).instant(components), instant);
}

TEST(CalendarTest, WholeDaysCountCalendarDaysOnTheWallClock) {
  const Calendar newYork(zone("America/New_York"));
  const auto from = boundary("2024-03-09 09:00:00", zone("America/New_York"));
  // Only 23 hours pass over the spring change, yet it is one day on the wall clock.
  EXPECT_EQ(newYork.wholeDays(from, boundary("2024-03-10 09:00:00", zone("America/New_York"))), 1);
  // One second short of the same time of day is not yet a whole day.
  EXPECT_EQ(newYork.wholeDays(from, boundary("2024-03-10 08:59:59", zone("America/New_York"))), 0);
  EXPECT_EQ(newYork.wholeDays(from, boundary("2024-04-09 09:00:00", zone("America/New_York"))), 31);
  // Going back one day and 23 hours gives -1: partial days are cut off towards zero, where
  // rounding down would give -2.
  EXPECT_EQ(newYork.wholeDays(from, boundary("2024-03-07 10:00:00", zone("America/New_York"))), -1);
  EXPECT_EQ(newYork.wholeDays(from, fields(40000, 1, 1, 0, 0, 0)), std::nullopt);
}

TEST(CalendarTest, OrderingsCompareInstantsAndLogWhenTheyCannot) {
  testing_support::LogCapture capture;
  const Calendar utcCalendar(zone("UTC"));
  const auto berlinNoon = boundary("2024-06-01 12:00:00", zone("Europe/Berlin"));  // 10:00 UTC
  const auto utcEleven = boundary("2024-06-01 11:00:00", zone("UTC"));
  EXPECT_TRUE(utcCalendar.isBefore(berlinNoon, utcEleven));
  EXPECT_TRUE(utcCalendar.isOnOrBefore(berlinNoon, berlinNoon));
  EXPECT_TRUE(utcCalendar.isAfter(utcEleven, berlinNoon));
  EXPECT_TRUE(utcCalendar.isOnOrAfter(utcEleven, utcEleven));
  EXPECT_FALSE(utcCalendar.isAfter(berlinNoon, utcEleven));
  EXPECT_TRUE(capture->lines().empty());

  // Only one side with a zone: '<' refuses, '>' compares, reading the other in the calendar's.
  const auto noZone = fields(2024, 6, 1, 10, 30, 0);
  // Read in UTC, 10:00 is before 10:30, so false here is the refusal and not the result of a
  // comparison.
  EXPECT_FALSE(utcCalendar.isBefore(berlinNoon, noZone));
  EXPECT_TRUE(capture->contains(
      "Error when comparing DateComponents (either both must have timeZone, or neither); '<' "
      "operator returning 'false'."));
  EXPECT_TRUE(utcCalendar.isAfter(noZone, berlinNoon));

  // Neither side has a zone now, so the zone check does not apply and it is the failed conversion
  // of year 50000 that makes all four orderings answer false.
  const auto far = fields(50000, 1, 1, 0, 0, 0);
  EXPECT_FALSE(utcCalendar.isBefore(far, noZone));
  EXPECT_FALSE(utcCalendar.isOnOrBefore(far, noZone));
  EXPECT_FALSE(utcCalendar.isAfter(far, noZone));
  EXPECT_FALSE(utcCalendar.isOnOrAfter(far, noZone));
  for (const char* op : {"'<'", "'<='", "'>'", "'>='"}) {
    EXPECT_TRUE(capture->contains(std::string("Error when comparing DateComponents (can't convert "
                                              "to Date); ") +
                                  op + " operator returning 'false'."))
        << op;
  }
  // Covers both kinds of message, the zone mismatch and the failed conversion.
  for (const auto& line : capture->lines()) {
    EXPECT_EQ(line.category, "datecomponents");
    EXPECT_EQ(line.level, platform::LogLevel::Fault);
  }
}

TEST(CalendarTest, DescribesInstantsInUtc) {
  EXPECT_EQ(Calendar::describe(utc("2024-01-31 15:00:00")), "2024-01-31 15:00:00 +0000");
  EXPECT_EQ(Calendar::describe(std::nullopt), "nil");
}
