/*
 * Checks writing times as UTC text with three decimals, and reading them back with or without a
 * fraction and with a zone.
 */
#include <date/date.h>
#include <gtest/gtest.h>

#include "base/config/util/InternetDateTime.h"

using namespace std::chrono;
using zv::internetDateTimeText;
using zv::parseInternetDateTime;

TEST(InternetDateTimeTest, WritesUtcWithMillisecondsCutNotRounded) {
  const date::sys_days day = date::year{2024} / 5 / 6;
  // 10999 microseconds are 10.999 milliseconds: cut they give .010, rounded they would give .011.
  EXPECT_EQ(internetDateTimeText(day + 7h + 8min + 9s + 10999us), "2024-05-06T07:08:09.010Z");
  EXPECT_EQ(internetDateTimeText(sys_days{}), "1970-01-01T00:00:00.000Z");
}

TEST(InternetDateTimeTest, ReadsTheFormsWrittenAndRefusesTheRest) {
  const auto expected = date::sys_days{date::year{2024} / 5 / 6} + 7h + 8min + 9s + 10ms;
  struct Case {
    const char* text;
    std::optional<zv::MillisecondTime> time;
  } cases[] = {
      {"2024-05-06T07:08:09.010Z", expected},
      {"2024-05-06T07:08:09.0109Z", expected},
      {"2024-05-06T09:08:09.010+02:00", expected},
      {"2024-05-06T07:08:09Z", expected - 10ms},
      {"2024-05-06 07:08:09.010", std::nullopt},
      {"2024-05-06T07:08:09.010Z trailing", std::nullopt},
      {"2024-13-06T07:08:09.010Z", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  // 09:08 at +02:00 is 07:08 in UTC, so that case equals the first. Digits past the third are cut,
  // a missing fraction counts as zero, and trailing text or month 13 refuses the whole text.
  for (const auto& c : cases) EXPECT_EQ(parseInternetDateTime(c.text), c.time) << c.text;
}
