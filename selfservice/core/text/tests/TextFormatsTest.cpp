/*
 * Pins down the exact text shown for settings, dates, outside strings, search matches and coloured
 * runs. Most tests are tables: each row pairs an input with the text or verdict expected, and one
 * loop runs the rows and prints the input or label when a row fails. The locales, the sample
 * moment and the narrow space are shared constants, so the setting rows and the date formats are
 * checked against the same instant.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "selfservice/core/text/DateFormats.h"
#include "selfservice/core/text/DisplayText.h"
#include "selfservice/core/text/SearchFolding.h"
#include "selfservice/core/text/SettingRow.h"
#include "selfservice/core/text/StyledText.h"

namespace wrenfield {
namespace {

using namespace std::chrono;

// Each pair is a locale and a time zone, and the two act separately: the locale picks the wording
// and separators, the zone shifts the clock time. The sample moment is 08:15 in UTC and 09:15 in
// Berlin, which is an hour ahead in January.
const DisplayLocale kUs{"en_US", "UTC"};
const DisplayLocale kGermany{"de_DE", "Europe/Berlin"};
// 2024-01-31 08:15:00 UTC.
const system_clock::time_point kMoment = sys_days{2024y / January / 31} + 8h + 15min;
// The en_US forms put this character, not an ordinary space, before AM. It looks like a plain
// space in an editor, so the expectations name it instead of typing it.
constexpr std::string_view kNarrowNoBreakSpace = "\u202F";

// A missing value and an empty one are different: std::nullopt gives the placeholder, while ""
// stays "" and the integer 0 stays "0". Markup in a value comes out unchanged, and an identifier
// parsed from lower case is written in upper case.
TEST(SettingRowTest, EachKindShowsItsValueOrThePlaceholder) {
  const auto id = zv::Uuid::parse("0123abcd-4567-89ef-0123-456789abcdef");
  struct Case {
    SettingRow row;
    std::string value;
  };
  const std::vector<Case> cases = {
      {SettingRow::text("Version:", std::nullopt), "<empty>"},
      {SettingRow::text("Version:", ""), ""},
      {SettingRow::text("Version:", "<b>1.0</b>"), "<b>1.0</b>"},
      {SettingRow::identifier("Agent ID:", std::nullopt), "<empty>"},
      {SettingRow::identifier("Agent ID:", id), "0123ABCD-4567-89EF-0123-456789ABCDEF"},
      {SettingRow::integer("Applicable Policies:", std::nullopt, kUs), "<empty>"},
      {SettingRow::integer("Applicable Policies:", 0, kUs), "0"},
      {SettingRow::integer("Applicable Policies:", 1234, kUs), "1,234"},
      {SettingRow::integer("Applicable Policies:", 1234, kGermany), "1.234"},
      {SettingRow::integer("Applicable Policies:", -1234567, kUs), "-1,234,567"},
      {SettingRow::date("Policies Last Updated:", std::nullopt, kUs), "<empty>"},
      {SettingRow::date("Policies Last Updated:", kMoment, kUs),
       "Jan 31, 2024, 8:15:00" + std::string(kNarrowNoBreakSpace) + "AM"},
      {SettingRow::date("Policies Last Updated:", kMoment, kGermany), "31.01.2024, 09:15:00"},
  };
  for (const auto& [row, value] : cases) EXPECT_EQ(row.value, value) << row.label;
}

// The styles differ by more than the zone suffix. In de_DE the table style writes "31. Jan. 2024",
// where the application style used by the setting rows writes "31.01.2024"; in en_US those two
// read the same, and only the configuration style adds the zone.
TEST(DateFormatsTest, EachStyleWritesTheLocalesFormInItsZone) {
  struct Case {
    DateFormatter::Style style;
    DisplayLocale locale;
    std::string text;
  };
  const std::string nnbsp(kNarrowNoBreakSpace);
  const std::vector<Case> cases = {
      {DateFormatter::Style::application, kUs, "Jan 31, 2024, 8:15:00" + nnbsp + "AM"},
      {DateFormatter::Style::configuration, kUs, "Jan 31, 2024, 8:15:00" + nnbsp + "AM UTC"},
      {DateFormatter::Style::table, kUs, "Jan 31, 2024, 8:15:00" + nnbsp + "AM"},
      {DateFormatter::Style::table,
       {"en_US", "America/New_York"},
       "Jan 31, 2024, 3:15:00" + nnbsp + "AM"},
      {DateFormatter::Style::table, kGermany, "31. Jan. 2024, 09:15:00"},
  };
  for (const auto& [style, locale, text] : cases)
    EXPECT_EQ(formatDate(kMoment, style, locale), text) << locale.locale << " " << locale.timeZone;
}

// Only non-emptiness is checked, because the earliest and latest moments depend on the resolution
// of the platform's system_clock.
TEST(DateFormatsTest, DatesAtTheEndsOfTheClockAreWritten) {
  for (const auto moment : {system_clock::time_point::min(), system_clock::time_point::max(),
                            system_clock::time_point{}}) {
    for (const auto style : {DateFormatter::Style::application, DateFormatter::Style::configuration,
                             DateFormatter::Style::table}) {
      EXPECT_FALSE(formatDate(moment, style, kUs).empty());
    }
  }
  // A locale or zone ICU does not know falls back to its root forms rather than failing.
  EXPECT_FALSE(formatDate(kMoment, DateFormatter::Style::table, {"xx_YY", "Nowhere/Else"}).empty());
}

// Characters that could break or reorder the line each become one U+FFFD, so "\r\t" gives two.
// Markup, accented letters and the narrow space pass through, which keeps the text readable and
// shows that nothing is escaped here.
TEST(DisplayTextTest, OutsideTextsKeepToOneLine) {
  const std::string replacement = "\uFFFD";
  struct Case {
    std::string text;
    std::string line;
  };
  // Two rows depend on how C++ reads literals: "\x85" is closed before "b" because b would count
  // as another hex digit, and the row with a NUL passes a length of 3 because the text would
  // otherwise end after "a". For ill-formed bytes, \xff and \xfe are replaced separately, but the
  // cut-off sequence \xe2\x82 yields a single replacement.
  const std::vector<Case> cases = {
      {"<b>Policy</b> & <i>more</i>", "<b>Policy</b> & <i>more</i>"},
      {"Ärger \u202F AM", "Ärger \u202F AM"},
      {"a\nb", "a" + replacement + "b"},
      {"a\r\tb", "a" + replacement + replacement + "b"},
      {"a\x7f\xc2\x85"
       "b",
       "a" + replacement + replacement + "b"},
      {"a\u2028b\u202Ecba", "a" + replacement + "b" + replacement + "cba"},
      {std::string("a\0b", 3), "a" + replacement + "b"},
      {"bad \xff\xfe bytes \xe2\x82", "bad " + replacement + replacement + " bytes " + replacement},
  };
  for (const auto& [text, line] : cases) EXPECT_EQ(singleLine(text), line) << text;

  // The repeated piece is 14 bytes, so the loop stops at 4682 copies, or 65548 bytes, the first
  // size not below 65536. Long input must be cleaned through to its end.
  std::string huge;
  while (huge.size() < 64 * 1024) huge += "<script>\x1b[31m\n";
  const auto line = singleLine(huge);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

// Matching goes by folded text, not bytes: "ß" equals "SS", a no-break space equals a plain one,
// and an "e" followed by a combining accent equals the single character "é" in either direction.
// An empty query is found in any of these texts, and an ill-formed byte does not hide the words
// after it.
TEST(SearchFoldingTest, CaseAndTheKindOfSpaceDoNotCount) {
  struct Case {
    std::string text;
    std::string query;
    bool found;
  };
  const std::vector<Case> cases = {
      {"Block Chat Apps", "chat", true},
      {"Block Chat Apps", "CHAT APPS", true},
      {"0123ABCD-4567-89EF", "abcd-45", true},
      {"Straße", "STRASSE", true},
      {"Jan 31, 2024, 8:15:00\u202FAM", "8:15:00 am", true},
      {"Jan\u00A031", "jan 31", true},
      {"Cafe\u0301", "café", true},
      {"café", "CAFE\u0301", true},
      {"Block Chat Apps", "chats", false},
      {"Block Chat Apps", "", true},
      {"bad \xff bytes", "BYTES", true},
  };
  // The query is folded by the caller and the text is passed as it is, so one folded query can be
  // reused over many texts.
  for (const auto& [text, query, found] : cases)
    EXPECT_EQ(containsFolded(text, foldedForSearch(query)), found) << text << " / " << query;
}

// "a" and "b" share green and become the single run "ab"; the empty red piece leaves no extra run,
// so "c" makes the second and last one.
TEST(StyledTextTest, NeighbouringRunsOfOneColourMerge) {
  StyledText text("a", ColorRole::green);
  text.append("b", ColorRole::green).append("", ColorRole::red).append("c", ColorRole::red);
  ASSERT_EQ(text.runs().size(), 2u);
  EXPECT_EQ(text.runs()[0], (StyledRun{"ab", ColorRole::green}));
  EXPECT_EQ(text.plainText(), "abc");
  EXPECT_TRUE(StyledText().empty());
}

}  // namespace
}  // namespace wrenfield
