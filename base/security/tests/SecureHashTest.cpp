/*
 * Checks short numeric codes tied to an agent id and to five-minute time blocks. A code is a run
 * of hash digits followed by a two-digit nonce; verify recomputes the digits for the current and
 * the previous block and returns them, and verifyCode turns an accepted code and a shared secret
 * into a longer reply. Except for a few length and format errors, the checks pass a fixed time, so
 * the results don't depend on the clock.
 */
#include <date/date.h>
#include <gtest/gtest.h>

#include "base/security/SecureHash.h"

using zv::SecureHash;
using zv::SecureHashError;
using Code = SecureHashError::Code;

namespace {

const zv::Uuid kAgent = zv::uuidLiteral("3F2504E0-4F89-11D3-9A0C-0305E82C3301");

// A UTC time on one fixed day, so tests differ only in hour, minute and second.
SecureHash::Clock::time_point at(int hour, int minute, int second = 0) {
  using namespace date;
  return sys_days{2026_y / December / 12} + std::chrono::hours(hour) +
         std::chrono::minutes(minute) + std::chrono::seconds(second);
}

// Gives a success the code -1, which the tests never expect, so a call that should have failed
// shows up as a mismatch.
SecureHashError errorOf(const SecureHash::Result<std::string>& result) {
  return result ? SecureHashError{static_cast<Code>(-1)} : result.error();
}

}  // namespace

// The values fit a whole minute rounded to the nearest five, plus ten: minute 7 goes to 5 and
// gives 10:15, minute 8 goes to 10 and gives 10:20. The seconds don't count, as 7:40 would
// otherwise round up. The previous block is five minutes less.
TEST(SecureHashTest, TimeBlocks) {
  EXPECT_EQ(SecureHash::formatTimeBlock(SecureHash::currentTimeBlock(at(10, 7, 40))),
            "2026-12-12 10:15");
  EXPECT_EQ(SecureHash::formatTimeBlock(SecureHash::previousTimeBlock(at(10, 7, 40))),
            "2026-12-12 10:10");
  EXPECT_EQ(SecureHash::formatTimeBlock(SecureHash::currentTimeBlock(at(10, 8, 5))),
            "2026-12-12 10:20");
  EXPECT_EQ(SecureHash::formatTimeBlock(SecureHash::previousTimeBlock(at(10, 8, 5))),
            "2026-12-12 10:15");
}

TEST(SecureHashTest, KnownAnswers) {
  // Worked out independently from the HMAC-SHA-1 definition.
  EXPECT_EQ(SecureHash::hashPart(kAgent, SecureHash::currentTimeBlock(at(10, 7, 40)), "07", 4),
            "2010");
  EXPECT_EQ(SecureHash::hashPart(kAgent, SecureHash::previousTimeBlock(at(10, 7, 40)), "07", 4),
            "2102");
  EXPECT_EQ(SecureHash::verifyCode("s3cr3t", kAgent, "201007", 12, at(10, 7, 40)), "56e8sy0etwnu");
  // Hyphens are dropped before checking, and a requested length of 5 still gives the 12 characters
  // that 12 gives.
  EXPECT_EQ(SecureHash::verifyCode("s3cr3t", kAgent, "2010-07", 5, at(10, 7, 40)), "56e8sy0etwnu");
}

TEST(SecureHashTest, CodesLiveForFiveToTenMinutes) {
  auto code = SecureHash::authCode(kAgent, 6, at(10, 4));
  ASSERT_TRUE(code);
  ASSERT_EQ(code->size(), 6u);
  EXPECT_TRUE(std::ranges::all_of(*code, [](char c) { return c >= '0' && c <= '9'; }));
  EXPECT_EQ(SecureHash::verify(*code, kAgent, at(10, 4)), code->substr(0, 4));
  // At 10:04 the current block is 10:15. At 10:09 it is 10:20, so the code matches only through
  // the previous block; at 10:13 the pair is 10:25 and 10:20, and the code has expired.
  EXPECT_EQ(SecureHash::verify(code->substr(0, 4) + "-" + code->substr(4), kAgent, at(10, 9)),
            code->substr(0, 4));
  EXPECT_EQ(errorOf(SecureHash::verify(*code, kAgent, at(10, 13))),
            SecureHashError{Code::InvalidAuthCode});
  EXPECT_EQ(errorOf(SecureHash::verify(*code, zv::Uuid::random(), at(10, 4))).code,
            Code::InvalidAuthCode);

  // Five is the least length: three hash digits and the nonce.
  auto shortest = SecureHash::authCode(kAgent, 5, at(10, 4));
  ASSERT_TRUE(shortest);
  EXPECT_EQ(shortest->size(), 5u);
  EXPECT_TRUE(SecureHash::verify(*shortest, kAgent, at(10, 4)));
}

TEST(SecureHashTest, CodesShorterThanAnyMadeNeverVerify) {
  // Only the characters other than hyphens count, so "12-34" has length 4 and is still one short.
  for (const char* code : {"", "1", "-1", "12", "-12-", "123", "1234", "12-34"}) {
    const auto error = errorOf(SecureHash::verify(code, kAgent, at(10, 4)));
    EXPECT_EQ(error.code, Code::InvalidAuthCodeLength) << code;
    EXPECT_EQ(errorOf(SecureHash::verifyCode("s", kAgent, code, 12, at(10, 4))).code,
              Code::InvalidAuthCodeLength)
        << code;
  }
  EXPECT_EQ(SecureHash::verify("-1", kAgent).error().description(),
            "The authCode length (1 is invalid.");
}

TEST(SecureHashTest, LengthAndNonceErrors) {
  EXPECT_EQ(errorOf(SecureHash::authCode(kAgent, 4)), (SecureHashError{Code::InvalidLength, 4}));
  EXPECT_EQ(SecureHash::authCode(kAgent, 4).error().description(),
            "The length (4 is less than required.");
  EXPECT_EQ(errorOf(SecureHash::verifyCode("s", kAgent, "201007", 4, at(10, 7, 40))),
            (SecureHashError{Code::InvalidLength, 4}));
  // A length above 12 is cut to 12 without an error, while 4 is refused above.
  EXPECT_EQ(SecureHash::verifyCode("s", kAgent, "201007", 100, at(10, 7, 40))->size(), 12u);

  EXPECT_EQ(errorOf(SecureHash::hashPart(kAgent, at(10, 15), "ab", 4)).code, Code::InvalidHashData);
  // The last two characters are taken as the nonce, and "ab" is not a number. The length of six is
  // fine, so the error is about the data.
  EXPECT_EQ(errorOf(SecureHash::verify("1234ab", kAgent)).code, Code::InvalidHashData);
}

TEST(SecureHashTest, NoncesAreTwoDigitsBelowNinetyNine) {
  std::set<std::string> seen;
  for (int i = 0; i < 3000; ++i) {
    const std::string nonce = SecureHash::nonce();
    ASSERT_EQ(nonce.size(), 2u);
    ASSERT_LT(std::stoi(nonce), 99);
    seen.insert(nonce);
  }
  // There are 99 possible values, 00 to 98. With 3000 draws nearly all should appear, so a lower
  // count points to a poor random source.
  EXPECT_GT(seen.size(), 90u);
}
