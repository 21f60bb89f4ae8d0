/*
 * Checks the conversion between wall-clock times and instants, the names of zones, the search for
 * the next offset change and the choice of the current zone. Expected instants are written in UTC,
 * so each daylight-saving case shows which offset was applied. The last test changes the TZ
 * variable of the whole process and has to put it back.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/triggers/TimeZone.h"
#include "base/triggers/tests/TriggerTestSupport.h"

using namespace trigger_test;
using zv::TimeZone;

TEST(TimeZoneTest, WallClockTimesInDaylightSavingChangesFollowOneRule) {
  struct Case {
    const char* zone;
    const char* wall;
    const char* expectedUtc;
  };
  const Case cases[] = {
      // Spring gaps: the skipped wall-clock time moves forward by the gap.
      {"America/New_York", "2024-03-10 02:30:00", "2024-03-10 07:30:00"},
      {"Europe/Berlin", "2024-03-31 02:30:00", "2024-03-31 01:30:00"},
      // Autumn: an ambiguous time is its earlier instant (still daylight-saving time).
      {"America/New_York", "2024-11-03 01:30:00", "2024-11-03 05:30:00"},
      {"Europe/Berlin", "2024-10-27 02:30:00", "2024-10-27 00:30:00"},
      // Ordinary times.
      {"America/New_York", "2024-07-01 12:00:00", "2024-07-01 16:00:00"},
      {"Europe/Berlin", "2024-01-15 12:00:00", "2024-01-15 11:00:00"},
  };
  for (const auto& c : cases) {
    // In the New York spring case, 02:30 is read with the offset before the gap, five hours behind
    // UTC, which gives 07:30 UTC.
    EXPECT_EQ(show(zone(c.zone).instantOf(wall(c.wall)), zone("UTC")), c.expectedUtc)
        << c.zone << " " << c.wall;
  }
  // After the gap the moved time reads as the wall-clock time one hour later.
  EXPECT_EQ(show(at("2024-03-10 02:30:00", zone("America/New_York")), zone("America/New_York")),
            "2024-03-10 03:30:00");
}

TEST(TimeZoneTest, NamesFixedOffsetsAndFindsTheNextChange) {
  EXPECT_EQ(zone("Europe/Berlin").identifier(), "Europe/Berlin");
  EXPECT_FALSE(TimeZone::named("Nowhere/Special"));
  EXPECT_EQ(TimeZone::fixedOffset(std::chrono::seconds(0)).identifier(), "GMT");
  EXPECT_EQ(TimeZone::fixedOffset(std::chrono::minutes(90)).identifier(), "GMT+0130");
  EXPECT_EQ(TimeZone::fixedOffset(std::chrono::hours(-5)).identifier(), "GMT-0500");
  EXPECT_EQ(TimeZone::fixedOffset(std::chrono::hours(2)).wallClockOf(utc("2024-01-01 23:00:00")),
            wall("2024-01-02 01:00:00"));

  // New York's clocks change at 02:00 standard time, which is 07:00 UTC. A fixed offset has no
  // change to find.
  EXPECT_EQ(zone("America/New_York").nextChangeAfter(utc("2024-01-01 00:00:00")),
            utc("2024-03-10 07:00:00"));
  EXPECT_EQ(
      TimeZone::fixedOffset(std::chrono::hours(1)).nextChangeAfter(utc("2024-01-01 00:00:00")),
      std::nullopt);
}

TEST(TimeZoneTest, CurrentZoneFollowsTzWhenItNamesAZone) {
  const char* saved = std::getenv("TZ");
  // The text is copied because setenv may invalidate the pointer that getenv returned.
  const std::string previous = saved != nullptr ? saved : "";
  setenv("TZ", "Asia/Tokyo", 1);
  EXPECT_EQ(TimeZone::current().identifier(), "Asia/Tokyo");
  // A leading colon is allowed and is not part of the zone's name.
  setenv("TZ", ":Europe/Berlin", 1);
  EXPECT_EQ(TimeZone::current().identifier(), "Europe/Berlin");
  setenv("TZ", "Not/AZone", 1);
  EXPECT_NE(TimeZone::current().identifier(), "Not/AZone");
  // An unset variable and an empty one are different states, so each is restored in its own way.
  if (saved != nullptr) {
    setenv("TZ", previous.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
}
