/*
 * Checks the JSON form of a client item summary against a fixed text in both directions, then the
 * inputs that decoding refuses or clamps, and last the one-line description. The cases start from
 * one sample summary and change a single key at a time, apart from the fractional date case, which
 * changes two.
 */
#include <gtest/gtest.h>

#include "base/server/records/ClientItemSummary.h"

using namespace zv;
using namespace std::chrono;
using nlohmann::json;

namespace {

// 08:15 UTC on 31 January 2024, which is 1706688900 seconds since 1970, the number in the golden
// text.
const ClientItemSummary::Date kChanged = sys_days{2024y / January / 31} + hours(8) + minutes(15);

ClientItemSummary sample(ClientItemSummary::Status status = ClientItemSummary::Status::Summary) {
  return ClientItemSummary(uuidLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"), "A", kChanged,
                           status);
}

}  // namespace

TEST(ClientItemSummaryTest, GoldenJsonBothWays) {
  // The sample's GUID is given in lower case and written in upper case; the date is written as a
  // floating-point number even when whole.
  const std::string golden =
      R"({"itemId":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","lastModified":1706688900.0,)"
      R"("name":"A","status":6})";
  EXPECT_EQ(sample().toJson().dump(), golden);
  auto decoded = ClientItemSummary::fromJson(json::parse(golden));
  ASSERT_TRUE(decoded) << decoded.error().description();
  EXPECT_EQ(*decoded, sample());
  EXPECT_EQ(decoded->status(), ClientItemSummary::Status::Summary);
  EXPECT_EQ(decoded->id(), decoded->itemId());

  const auto fractional = sample().toJson();
  // toJson gives ordered_json but fromJson takes plain json, so the value goes through text.
  auto later = json::parse(fractional.dump());
  later["lastModified"] = 1706688900.25;
  later["status"] = 1;
  decoded = ClientItemSummary::fromJson(later);
  ASSERT_TRUE(decoded);
  // A quarter second has an exact binary form, so the comparison can be exact.
  EXPECT_EQ(decoded->lastModified(), kChanged + milliseconds(250));
  EXPECT_EQ(decoded->status(), ClientItemSummary::Status::Added);
}

TEST(ClientItemSummaryTest, MissingOrMistypedKeysAndUnknownStatusesAreRefused) {
  const auto good = json::parse(sample().toJson().dump());
  // 7 and -1 lie just outside the status range, while 2.0 and "2" name a valid status in the wrong
  // type. The date 1e12 is refused outright, unlike the 1e10 below, which is clamped.
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, json>>{{"status", 7},
                                                 {"status", -1},
                                                 {"status", 2.0},
                                                 {"status", "2"},
                                                 {"itemId", "nope"},
                                                 {"lastModified", "2024-01-31"},
                                                 {"lastModified", 1e12},
                                                 {"name", nullptr}}) {
    auto bad = good;
    bad[key] = value;
    EXPECT_FALSE(ClientItemSummary::fromJson(bad)) << key << " " << value;
  }
  // Dates the clock cannot hold (past about 2262, before about 1677) are held at its ends.
  for (const auto& [seconds, date] :
       std::vector<std::pair<double, ClientItemSummary::Date>>{
           {1e10, ClientItemSummary::Date::max()},
           {9.3e9, ClientItemSummary::Date::max()},
           {-1e10, ClientItemSummary::Date::min()}}) {
    // The clock's end in 2262 is about 9.22e9 seconds, so 9.3e9 falls just past it.
    auto far = good;
    far["lastModified"] = seconds;
    const auto decoded = ClientItemSummary::fromJson(far);
    ASSERT_TRUE(decoded) << seconds;
    EXPECT_EQ(decoded->lastModified(), date) << seconds;
  }
  for (const auto* key : {"itemId", "lastModified", "name", "status"}) {
    auto bad = good;
    bad.erase(key);
    EXPECT_FALSE(ClientItemSummary::fromJson(bad)) << key;
  }
}

TEST(ClientItemSummaryTest, DescriptionIsGuidDateAndNameBetweenTabs) {
  EXPECT_EQ(sample().description(),
            "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D\t2024-01-31 08:15:00 +0000\tA");
}
