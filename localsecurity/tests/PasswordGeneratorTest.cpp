// Random passwords: their classes, their first character, the refused requests, and unbiased
// draws from the random source.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <limits>

#include "localsecurity/passwords/PasswordGenerator.h"

using zv::localsecurity::PasswordGenerator;
using Error = PasswordGenerator::Error;

namespace {

// Checks the password generator from the outside, first with its own random source and then with
// functions that feed it chosen numbers. The four sets below say which characters count as which
// class. Scripted draws make the result exact, which is how rejected numbers and repeated attempts
// become visible.
constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kSymbols = "~!@#$%^&*()-=+";

bool holdsAny(const std::string& text, std::string_view set) {
  return text.find_first_of(set) != std::string::npos;
}

}  // namespace

TEST(PasswordGeneratorTest, EverySelectedClassAndNoOtherWithASafeFirstCharacter) {
  struct Case {
    std::int64_t length;
    bool upper, lower, digits, symbols;
  };
  // The short lengths sit at the limit: 1 with one class, 2 with two and 4 with four leave exactly
  // one place for each class.
  const std::vector<Case> cases{{14, true, true, true, true},   {1, false, false, true, false},
                                {1, false, false, false, true}, {2, true, false, false, true},
                                {12, true, true, false, false}, {4, true, true, true, true},
                                {5000, true, true, true, true}};
  for (const auto& c : cases) {
    // The source is random, so a single password could pass by luck; 200 rounds make a broken rule
    // likely to show. Lengths over 100 stop after one round.
    for (int round = 0; round < 200; ++round) {
      const auto password = PasswordGenerator::generateRandomPassword(c.length, c.upper, c.lower,
                                                                      c.digits, c.symbols);
      ASSERT_TRUE(password.has_value());
      ASSERT_EQ(password->size(), static_cast<std::size_t>(c.length));
      // Comparing with the flag checks both ways: a selected class must occur and an unselected
      // one must not.
      EXPECT_EQ(holdsAny(*password, kUpper), c.upper) << *password;
      EXPECT_EQ(holdsAny(*password, kLower), c.lower) << *password;
      EXPECT_EQ(holdsAny(*password, kDigits), c.digits) << *password;
      EXPECT_EQ(holdsAny(*password, kSymbols), c.symbols) << *password;
      if (c.symbols) {
        EXPECT_NE(password->front(), '-') << *password;
        EXPECT_NE(password->front(), '(') << *password;
      }
      if (c.length > 100) break;
    }
  }
}

TEST(PasswordGeneratorTest, RequestsNoDrawCouldSatisfyFailBeforeAnyDraw) {
  int draws = 0;
  // Counts each call, so the final check proves that the refused requests did not reach the
  // source.
  const auto counting = [&draws] {
    ++draws;
    return std::uint64_t{0};
  };
  struct Case {
    std::int64_t length;
    bool upper, lower, digits, symbols;
    Error error;
  };
  // A length of -5 with no classes gives the length error, so the length is checked before the
  // classes. Three characters for four classes, or one for two, are too few.
  const std::vector<Case> cases{
      {0, true, true, true, true, Error::invalidPasswordLength},
      {-5, false, false, false, false, Error::invalidPasswordLength},
      {8, false, false, false, false, Error::noCharacterClassesSelected},
      {3, true, true, true, true, Error::passwordLengthTooShort},
      {1, true, false, false, true, Error::passwordLengthTooShort},
      // Lengths from outside that would exhaust memory or hold the
      // caller for minutes.
      {PasswordGenerator::kMaximumPasswordLength + 1, true, true, true, true,
       Error::passwordLengthTooLong},
      {std::int64_t{1} << 31, false, false, true, false, Error::passwordLengthTooLong},
      {INT64_MAX, true, true, true, true, Error::passwordLengthTooLong}};
  for (const auto& c : cases) {
    const auto result = PasswordGenerator::generateRandomPassword(c.length, c.upper, c.lower,
                                                                  c.digits, c.symbols, counting);
    ASSERT_FALSE(result.has_value()) << c.length;
    EXPECT_EQ(result.error(), c.error) << c.length;
    EXPECT_FALSE(PasswordGenerator::description(c.error).empty());
  }
  EXPECT_EQ(draws, 0);
}

TEST(PasswordGeneratorTest, DrawsInTheIncompleteLastBlockAreDrawnAgain) {
  // With only digits, 2^64 mod 10 = 6: the six highest draws would favour 0 to 5.
  const auto top = std::numeric_limits<std::uint64_t>::max();
  // The largest value and the one 5 below it are rejected, 7 gives '7', the next is rejected, and
  // 13 mod 10 gives '3'. top - 5 is the lowest draw that must be refused.
  std::deque<std::uint64_t> draws{top, top - 5, 7, top - 1, 13};
  const auto scripted = [&draws] {
    const auto value = draws.front();
    draws.pop_front();
    return value;
  };
  const auto password =
      PasswordGenerator::generateRandomPassword(2, false, false, true, false, scripted);
  ASSERT_TRUE(password.has_value());
  EXPECT_EQ(*password, "73");
  // With all five values used, the rejected ones were really taken and replaced.
  EXPECT_TRUE(draws.empty());

  // An attempt that misses a class is drawn again whole: "00" lacks a letter.
  std::deque<std::uint64_t> attempts{26, 26, 0, 26};
  // The 36 characters run from A to Z and then 0 to 9, so 26 picks '0' and 0 picks 'A'.
  const auto password2 =
      PasswordGenerator::generateRandomPassword(2, true, false, true, false, [&attempts] {
        const auto value = attempts.front();
        attempts.pop_front();
        return value;
      });
  ASSERT_TRUE(password2.has_value());
  EXPECT_EQ(*password2, "A0");
}
