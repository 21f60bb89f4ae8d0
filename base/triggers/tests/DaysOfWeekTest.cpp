/*
 * Checks the set of weekdays kept as a bit mask, with Sunday as 1 and each following day doubling
 * up to Saturday as 64. Text is parsed into such a mask or into an error, and the set operations
 * and index lookups then work on the bits.
 */
#include <gtest/gtest.h>

#include "base/triggers/DaysOfWeek.h"

using zv::DaysOfWeek;
using zv::TriggerErrorCode;

// Names are combined with a bitwise or, so Monday and Wednesday give 2 + 8 = 10, Weekdays and
// Saturday give 62 + 64 = 126, and a repeated Saturday stays 64.
TEST(DaysOfWeekTest, ReadsSpaceSeparatedDayNames) {
  struct Case {
    const char* text;
    std::int64_t raw;
  };
  const Case cases[] = {
      {"Monday Wednesday", 10}, {"Weekdays Saturday", 126}, {"AllDays", 127}, {"Sunday", 1},
      {"Weekend", 65},          {"Saturday Saturday", 64},
  };
  for (const auto& c : cases) {
    const auto days = DaysOfWeek::fromText(c.text);
    ASSERT_TRUE(days) << c.text;
    EXPECT_EQ(days->rawValue(), c.raw) << c.text;
  }
}

// Matching is exact and case-sensitive, and only a single space separates. A doubled, leading or
// trailing space leaves an empty piece, which is no day name either.
TEST(DaysOfWeekTest, RejectsAnyPieceThatNamesNoDayNamingTheWholeText) {
  for (const char* text : {"Monday  Wednesday", "monday", "", " Monday", "Monday ",
                           "Monday\nFriday", "Mon", "Monday,Friday"}) {
    const auto days = DaysOfWeek::fromText(text);
    ASSERT_FALSE(days) << text;
    EXPECT_EQ(days.error().code, TriggerErrorCode::UnrecognizedDayOfTheWeek);
    EXPECT_EQ(days.error().description(),
              std::string("The day of the week \"") + text + "\" is not recognized.");
  }
}

TEST(DaysOfWeekTest, SetOperationsIndexesAndWeekdays) {
  EXPECT_EQ(DaysOfWeek::wednesday.zeroIndex(), 3);
  EXPECT_EQ(DaysOfWeek::sunday.zeroIndex(), 0);
  EXPECT_EQ(DaysOfWeek::saturday.zeroIndex(), 6);
  // Anything but exactly one known day answers 7, one past the last valid index.
  EXPECT_EQ(DaysOfWeek::weekend.zeroIndex(), 7);
  EXPECT_EQ(DaysOfWeek::none.zeroIndex(), 7);
  EXPECT_EQ(DaysOfWeek(128).zeroIndex(), 7);

  const auto cases = DaysOfWeek::allCases();
  for (int i = 0; i < 7; ++i) EXPECT_EQ(cases[i].rawValue(), 1 << i);

  EXPECT_EQ(DaysOfWeek::weekdays.united(DaysOfWeek::weekend), DaysOfWeek::allDays);
  EXPECT_EQ(DaysOfWeek::weekdays.intersected(DaysOfWeek::weekend), DaysOfWeek::none);
  EXPECT_TRUE(DaysOfWeek::weekdays.contains(DaysOfWeek::monday));
  EXPECT_FALSE(DaysOfWeek::weekdays.contains(DaysOfWeek::weekend));
  DaysOfWeek days;
  days.insert(DaysOfWeek::friday);
  EXPECT_EQ(days, DaysOfWeek::friday);

  // Weekdays count from 1 for Sunday, so weekday 2 is the bit with value 2, Monday. Numbers
  // outside 1 to 7 are refused even by the full set.
  EXPECT_TRUE(DaysOfWeek(2).containsWeekday(2));
  EXPECT_FALSE(DaysOfWeek(2).containsWeekday(1));
  EXPECT_FALSE(DaysOfWeek::allDays.containsWeekday(0));
  EXPECT_FALSE(DaysOfWeek::allDays.containsWeekday(8));
}
