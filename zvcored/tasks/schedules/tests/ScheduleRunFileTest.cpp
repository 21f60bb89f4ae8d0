/*
 * Pins the text form of the schedule run records: the exact text encode writes, that decode gives
 * equal records back, and which malformed texts decode turns down with an error.
 */
#include <gtest/gtest.h>

#include "base/triggers/tests/TriggerTestSupport.h"
#include "zvcored/tasks/schedules/ScheduleRunInfo.h"

using namespace zv;
using namespace zv::tasks;
using trigger_test::utc;

namespace {

// Lower case here and upper case in kSecond on purpose: the expected text has both in upper case,
// so the spelling of the source must not reach the file.
const Uuid kFirst = uuidLiteral("0e0a0021-7c1d-4e2b-9a55-000000000021");
const Uuid kSecond = uuidLiteral("0E0A0022-7C1D-4E2B-9A55-000000000022");

}  // namespace

TEST(ScheduleRunFileTest, RecordsAreWrittenAsAListOfIdsAndRecords) {
  const ScheduleRunRecords records{{kFirst, {utc("2025-03-01 08:00:05"), 0}},
                                   {kSecond, {utc("2025-03-02 17:30:00"), 2}}};
  EXPECT_EQ(ScheduleRunFile::encode(records), R"([
  "0E0A0021-7C1D-4E2B-9A55-000000000021",
  {
    "lastRun": "2025-03-01T08:00:05Z",
    "failures": 0
  },
  "0E0A0022-7C1D-4E2B-9A55-000000000022",
  {
    "lastRun": "2025-03-02T17:30:00Z",
    "failures": 2
  }
]
)");
  EXPECT_EQ(ScheduleRunFile::decode(ScheduleRunFile::encode(records)), records);
  // No records still make a valid document, an empty list with its newline, not an empty text.
  EXPECT_EQ(ScheduleRunFile::encode({}), "[]\n");
}

TEST(ScheduleRunFileTest, ARecordNeedsBothMembersInAnyOrderAndAnInternetDate) {
  const auto read = [](std::string_view text) { return ScheduleRunFile::decode(text); };
  const auto either = read(R"(["0e0a0021-7c1d-4e2b-9a55-000000000021",
      {"failures": 1, "lastRun": "2025-03-01T08:00:05Z"}])");
  ASSERT_TRUE(either) << either.error();
  EXPECT_EQ(either->at(kFirst), (ScheduleRunInfo{utc("2025-03-01 08:00:05"), 1}));

  // Each text breaks one rule, from the outer list and the id-record pairing down to the member
  // types. The last count is 2^64 - 1, which is a whole number but does not fit a signed 64-bit
  // integer.
  for (
      const auto* text : {
          R"(not json)",
          R"({"0E0A0021-7C1D-4E2B-9A55-000000000021": {}})",
          R"(["0E0A0021-7C1D-4E2B-9A55-000000000021"])",
          R"(["not an id", {"lastRun": "2025-03-01T08:00:05Z", "failures": 0}])",
          R"(["0E0A0021-7C1D-4E2B-9A55-000000000021", {"lastRun": "2025-03-01T08:00:05Z"}])",
          R"(["0E0A0021-7C1D-4E2B-9A55-000000000021", {"failures": 0}])",
          R"(["0E0A0021-7C1D-4E2B-9A55-000000000021", {"lastRun": "1 March 2025", "failures": 0}])",
          R"(["0E0A0021-7C1D-4E2B-9A55-000000000021", {"lastRun": "2025-03-01T08:00:05Z", "failures": 1.5}])",
          R"(["0E0A0021-7C1D-4E2B-9A55-000000000021", {"lastRun": "2025-03-01T08:00:05Z", "failures": 18446744073709551615}])",
      })
    EXPECT_FALSE(read(text)) << text;
}
