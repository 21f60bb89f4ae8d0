/*
 * These tests cover case folding, ICU's error text, the time limit, the reuse of matchers within
 * and across threads, and the line-break options. Both compile and findsMatch return an expected.
 * A dereferenced findsMatch result therefore tests the answer, while the bare result tests whether
 * there was an answer at all.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <tuple>
#include <vector>

#include "base/contracts/regex/ServerRegex.h"
#include "testing/support/ThreadTime.h"

using zv::ServerRegex;

TEST(ServerRegexTest, FindsMatchesAnywhereWithTheRequestedCase) {
  const auto plain = ServerRegex::compile("(adm)", {});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(*plain->findsMatch("sysadmin"));
  EXPECT_FALSE(*plain->findsMatch("SYSADMIN"));
  const auto folded = ServerRegex::compile("(.*/downloads/)", {.caseInsensitive = true});
  ASSERT_TRUE(folded);
  EXPECT_TRUE(*folded->findsMatch("/Users/a/Downloads/x/"));
  // "\p{L}" stands for one letter of any script, so this holds only if the UTF-8 bytes of "Ä"
  // reach ICU as a single character.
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
  // A run of n letters can be split between the nested quantifiers in 2^(n-1) ways, and the final
  // "b" makes each of them fail. With 40 letters that is 2^39 attempts.
  const auto pathological = ServerRegex::compile("^(a+)+$", {.timeLimit = 50});
  ASSERT_TRUE(pathological);
  const std::string input = std::string(40, 'a') + "b";
  const auto started = testing_support::threadProcessorTime();
  const auto result = pathological->findsMatch(input);
  // Fifty steps are of the order of 50 milliseconds, so five seconds leaves a margin of about a
  // hundredfold.
  EXPECT_LT(testing_support::threadProcessorTime() - started, std::chrono::seconds(5));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().timedOut);
  EXPECT_NE(result.error().description.find("time limit"), std::string::npos);
}

// A thread keeps one matcher per pattern: each match starts afresh with the whole time limit,
// a match that ran out of time leaves nothing behind, and a pattern let go is never confused
// with one compiled later.
TEST(ServerRegexTest, ReusedMatchersStartEveryMatchAfresh) {
  const auto pathological = ServerRegex::compile("^(a+)+$", {.timeLimit = 50});
  ASSERT_TRUE(pathological);
  // Each of these backtracks more than 3 steps and far fewer than 50; together they would use
  // the limit several times over.
  const std::string costly = std::string(16, 'a') + "b";
  // At more than 3 steps each, a count carried over between matches would pass the limit of 50 by
  // the 17th round.
  for (int i = 0; i < 60; ++i) {
    const auto result = pathological->findsMatch(costly);
    ASSERT_TRUE(result) << "match " << i << ": " << result.error().description;
    EXPECT_FALSE(*result);
  }
  // The bare result is tested here: the match has to fail. The next line then needs the same
  // pattern to give an ordinary answer on the same thread.
  EXPECT_FALSE(pathological->findsMatch(std::string(40, 'a') + "b"));
  EXPECT_TRUE(*pathological->findsMatch("aaaa"));

  // Each regex is destroyed at the end of its round, so the next may be allocated at the same
  // address. If the matcher of "abc" were picked up for "xyz", the second row would wrongly match
  // "abc".
  for (const auto& [pattern, text, matches] :
       std::vector<std::tuple<std::string, std::string, bool>>{
           {"abc", "xabcx", true}, {"xyz", "abc", false}, {"xyz", "XYZ", false}}) {
    const auto regex = ServerRegex::compile(pattern, {});
    ASSERT_TRUE(regex);
    EXPECT_EQ(*regex->findsMatch(text), matches) << pattern << " in " << text;
  }

  // Threads of their own, each with the same patterns.
  std::vector<std::thread> threads;
  // Four threads may increment this at once, hence the atomic. It is compared only after every
  // thread is joined.
  std::atomic<int> wrong = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      const auto folded =
          ServerRegex::compile("^/users/[^/]+/downloads/", {.caseInsensitive = true});
      for (int i = 0; i < 200; ++i) {
        if (!*folded->findsMatch("/Users/a/Downloads/x") || *folded->findsMatch("/Users/a/x"))
          ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

TEST(ServerRegexTest, MultiLineAnchorsAtLineBreaksAndDotAllCrossesThem) {
  struct Case {
    const char* pattern;
    ServerRegex::Options options;
    const char* text;
    bool matches;
  };
  // The last two rows differ only in dotAll: multiLine lets the anchors hold around "a\nb" inside
  // the text, but "." must still consume the break between the letters.
  const std::vector<Case> cases = {
      {"^b$", {}, "a\nb\nc", false},
      {"^b$", {.multiLine = true}, "a\nb\nc", true},
      {"^b$", {.multiLine = true}, "a\r\nb\r\nc", true},
      {"a.b", {}, "a\nb", false},
      {"a.b", {.dotAll = true}, "a\nb", true},
      {"^a.b$", {.multiLine = true, .dotAll = true}, "x\na\nb\ny", true},
      {"^a.b$", {.multiLine = true}, "x\na\nb\ny", false},
  };
  for (const auto& [pattern, options, text, matches] : cases) {
    const auto regex = ServerRegex::compile(pattern, options);
    ASSERT_TRUE(regex) << pattern;
    EXPECT_EQ(*regex->findsMatch(text), matches) << pattern << " in " << text;
  }
  // "$" holds before a line break that ends the text.
  const auto dotAll = ServerRegex::compile("^a.*b$", {.dotAll = true});
  ASSERT_TRUE(dotAll);
  EXPECT_TRUE(*dotAll->findsMatch("a\nb\n"));

  const auto multiLine = ServerRegex::compile("^b$", {.multiLine = true});
  EXPECT_FALSE(*multiLine == *ServerRegex::compile("^b$", {}));
  // The time limit takes no part in equality, so 5 and the default compare equal.
  EXPECT_TRUE(*multiLine == *ServerRegex::compile("^b$", {.timeLimit = 5, .multiLine = true}));
}
