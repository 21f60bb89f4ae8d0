/*
 * Checks the file name text for a fixed moment in two locales, and for the current time in the
 * default locale.
 */
#include <gtest/gtest.h>
#include <unicode/timezone.h>

#include "base/config/archive/LogArchiveFileNameDate.h"

using namespace zv;

namespace {

class LogArchiveFileNameDateTest : public ::testing::Test {
 protected:
  // The formatter uses ICU's default zone, so it is pinned to UTC; adoptDefault takes ownership of
  // the new zone.
  void SetUp() override { icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC")); }

  // 2026-12-12 10:45:31 UTC
  const std::chrono::system_clock::time_point moment{std::chrono::seconds(1797072331)};
};

}  // namespace

TEST_F(LogArchiveFileNameDateTest, UsTextHasNoSlashesOrColons) {
  const auto text = formattedDateForLogArchiveFileName(moment, "en_US");
  // Start and end are checked separately because the space before "AM" differs between ICU data
  // versions.
  EXPECT_TRUE(text.starts_with("12-12-2026 at 10.45.31")) << text;
  EXPECT_TRUE(text.ends_with("AM")) << text;
}

TEST_F(LogArchiveFileNameDateTest, DottedDatesAndTwentyFourHourClocksKeepTheirDots) {
  EXPECT_EQ(formattedDateForLogArchiveFileName(moment, "de_DE"), "12.12.2026 at 10.45.31");
}

TEST_F(LogArchiveFileNameDateTest, TheCurrentTextHoldsNoPathSeparatorOrColon) {
  // Clock and locale vary here, so only general properties are checked.
  const auto text = formattedDateForLogArchiveFileName();
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_of("/:"), std::string::npos) << text;
}
