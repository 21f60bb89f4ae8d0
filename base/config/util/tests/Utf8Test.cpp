#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include "base/config/util/Utf8.h"

namespace {

const std::string kReplacement = "\uFFFD";

// ICU's own conversion, which replaces the same sequences: the two must agree on every case.
std::string convertedByIcu(std::string_view bytes) {
  std::string text;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
      .toUTF8String(text);
  return text;
}

TEST(Utf8Test, EachIllFormedSequenceBecomesOneReplacementCharacter) {
  struct Case {
    std::string bytes;
    std::string repaired;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain", "plain"},
      {"\u00E9\u20AC\U0001F600", "\u00E9\u20AC\U0001F600"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xEF\xBF\xBE", "\xEF\xBF\xBE"},  // a noncharacter is still well-formed
      {"bad \xff\xfe bytes", "bad " + kReplacement + kReplacement + " bytes"},
      {"cut \xe2\x82", "cut " + kReplacement},  // cut short at the end
      {"\xe2\x82"
       "A",
       kReplacement + "A"},                                          // cut short by a letter
      {"\xc0\x80", kReplacement + kReplacement},                     // overlong NUL
      {"\xed\xa0\x80", kReplacement + kReplacement + kReplacement},  // a surrogate
      {"\xf4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},
      {"\x80\xbf", kReplacement + kReplacement},  // lone continuations
  };
  for (const auto& [bytes, repaired] : cases) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    EXPECT_EQ(zv::wellFormedUtf8(bytes), repaired);
    EXPECT_EQ(zv::wellFormedUtf8(bytes), convertedByIcu(bytes));
    EXPECT_EQ(zv::isWellFormedUtf8(bytes), bytes == repaired);
  }
}

}  // namespace
