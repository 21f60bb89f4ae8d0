#include <gtest/gtest.h>

#include <chrono>

#include "base/contracts/regex/ServerRegex.h"

using zv::ServerRegex;

TEST(ServerRegexTest, FindsMatchesAnywhereWithTheRequestedCase) {
  const auto plain = ServerRegex::compile("(adm)", {});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(*plain->findsMatch("sysadmin"));
  EXPECT_FALSE(*plain->findsMatch("SYSADMIN"));
  const auto folded = ServerRegex::compile("(.*/downloads/)", {.caseInsensitive = true});
  ASSERT_TRUE(folded);
  EXPECT_TRUE(*folded->findsMatch("/Users/a/Downloads/x/"));
  EXPECT_TRUE(*ServerRegex::compile("^\\p{L}+$", {})->findsMatch("Ärger"));
  EXPECT_EQ(*plain, *ServerRegex::compile("(adm)", {}));
  EXPECT_FALSE(*plain == *ServerRegex::compile("(adm)", {.caseInsensitive = true}));
}

TEST(ServerRegexTest, InvalidPatternsFailWithICUsReason) {
  const auto invalid = ServerRegex::compile("(adm", {});
  ASSERT_FALSE(invalid);
  EXPECT_NE(invalid.error().find("U_REGEX_MISMATCHED_PAREN"), std::string::npos) << invalid.error();
  EXPECT_FALSE(ServerRegex::compile("[abc", {}));
}

TEST(ServerRegexTest, APathologicalPatternRunsOutOfTimeInsteadOfHanging) {
  const auto pathological = ServerRegex::compile("^(a+)+$", {.timeLimit = 50});
  ASSERT_TRUE(pathological);
  const std::string input = std::string(40, 'a') + "b";
  const auto started = std::chrono::steady_clock::now();
  const auto result = pathological->findsMatch(input);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("time limit"), std::string::npos);
}
