/*
 * Checks the text functions that turn a message template into the page a window shows: choosing a
 * section, wrapping plain words, filling in metadata, and styling the result for display. Each
 * works on its arguments and returns a new text, so the tests need no window and share no state.
 * The expected texts are compared in full, which fixes the exact markup. The last tests cover log
 * excerpts and what the page itself may do, namely navigate and report its height.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "app/windows/MessageTemplate.h"
#include "enforcement/execution/approvals/ApprovalMetadata.h"
#include "testing/support/ThreadTime.h"

namespace trelvan {
namespace {

namespace T = MessageTemplate;

// `allIfNoSection` decides what an unusable section gives: the whole message when true, the
// fallback text when false.
struct SectionCase {
  std::string message;
  bool allIfNoSection;
  std::string expected;
};

class SectionSelection : public ::testing::TestWithParam<SectionCase> {};

TEST_P(SectionSelection, UsesASectionOnlyWhenItsMarkersOccurOnceInOrder) {
  const auto& c = GetParam();
  EXPECT_EQ(T::selectSection(c.message, "PENDING", c.allIfNoSection, "fallback"), c.expected);
}

// A marker that occurs twice, or a pair in the wrong order, makes the section unusable. An empty
// section is still a section, so the last row gives an empty text and not the fallback.
INSTANTIATE_TEST_SUITE_P(
    Cases, SectionSelection,
    ::testing::Values(SectionCase{"a<!--PENDING-->wait<!--/PENDING-->b", true, "wait"},
                      SectionCase{"a<!--PENDING-->wait<!--/PENDING-->b", false, "wait"},
                      SectionCase{"plain", true, "plain"}, SectionCase{"plain", false, "fallback"},
                      // The start marker twice: the section is not used.
                      SectionCase{"<!--PENDING-->x<!--PENDING-->y<!--/PENDING-->", true,
                                  "<!--PENDING-->x<!--PENDING-->y<!--/PENDING-->"},
                      SectionCase{"<!--PENDING-->x<!--/PENDING-->y<!--/PENDING-->", false,
                                  "fallback"},
                      // The end marker before the start marker.
                      SectionCase{"<!--/PENDING-->x<!--PENDING-->", false, "fallback"},
                      SectionCase{"<!--PENDING--><!--/PENDING-->", false, ""}));

TEST(MessageText, PlainWordsBecomeOneCentredHeadingAndMarkupStays) {
  EXPECT_EQ(T::messageText("Not allowed"), "<h1 style='text-align:center;'>Not allowed</h1>");
  EXPECT_EQ(T::messageText("<p>Not allowed</p>"), "<p>Not allowed</p>");
}

class Substitution : public ::testing::Test {
 protected:
  static std::string key(const std::string& name) { return qel::QELMetadataBase + name; }
  // Metadata names carry a common prefix, and a template refers to them inside double braces.
  static std::string placeholder(const std::string& name) { return "{{" + key(name) + "}}"; }
};

TEST_F(Substitution, FillsKnownKeysKeepsOthersAndRequestNumberBecomesNA) {
  const auto templateText = "File " + placeholder("FileName") + " other " + placeholder("Missing") +
                            " ticket {{" + T::requestNumberKey() + "}}";
  // Two different rules for a missing value: an ordinary placeholder stays visible as written,
  // while the request number turns into "N/A".
  EXPECT_EQ(T::substituteMetadata(templateText, {{key("FileName"), "tool"}}),
            "File tool other " + placeholder("Missing") + " ticket N/A");
}

TEST_F(Substitution, RequestNumberBlockDisappearsWithoutAValueAndStaysWithOne) {
  const auto number = T::requestNumberKey();
  // The "-section" pair encloses text that makes sense only with a number. Without a value the
  // block goes together with its words; with one, just the two markers go.
  const auto templateText =
      "A{{" + number + "-section}}Ticket {{" + number + "}}{{/" + number + "-section}}B";
  EXPECT_EQ(T::substituteMetadata(templateText, {}), "AB");
  EXPECT_EQ(T::substituteMetadata(templateText, {{number, "RITM42"}}), "ATicket RITM42B");
}

TEST_F(Substitution, StartsFromTheTemplateEachTime) {
  const auto templateText = "code " + placeholder("Code");
  const auto first = T::substituteMetadata(templateText, {{key("Code"), "111"}});
  EXPECT_EQ(first, "code 111");
  // The second fill must show the placeholder again. Had the first one altered the template, "111"
  // would still be there.
  EXPECT_EQ(T::substituteMetadata(templateText, {{key("Other"), "x"}}),
            "code " + placeholder("Code"));
}

TEST_F(Substitution, AValueChosenByAUserShowsAsTextNeverAsMarkup) {
  const auto templateText = "<p>" + placeholder("FileName") + "</p>";
  const auto shown = T::substituteMetadata(
      templateText, {{key("FileName"), "<a href=\"https://x.test/?a=1&b='2'\">click</a>"}});
  // The ampersand in the value becomes "&amp;", while those of the new entities are not escaped a
  // second time. The template's own tags stay markup.
  EXPECT_EQ(
      shown,
      "<p>&lt;a href=&quot;https://x.test/?a=1&amp;b=&#39;2&#39;&quot;&gt;click&lt;/a&gt;</p>");
  // A JSON number is written as its digits, without quotes.
  EXPECT_EQ(T::substituteMetadata("n=" + placeholder("N"), {{key("N"), 5}}), "n=5");
}

struct DisplayCase {
  std::string html;
  std::string expected;
};
class Display : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(Display, LinksTheStyleSheetAndMakesTheFirstCellBlack) {
  EXPECT_EQ(T::htmlForDisplay(GetParam().html), GetParam().expected);
}

// Only the first matching cell changes: an existing style gets "; color:black;" added before its
// closing quote, and a bare cell gets a style attribute. The link goes directly inside the head,
// and a message without a head gets none.
INSTANTIATE_TEST_SUITE_P(
    Cases, Display,
    ::testing::Values(
        DisplayCase{"<td style=\"color:red\">a</td><td style=\"color:blue\">b</td>",
                    "<td style=\"color:red; color:black;\">a</td><td style=\"color:blue\">b</td>"},
        // Greedy: a style that ends in a semicolon keeps it.
        DisplayCase{"<td style=\"font-weight:bold;\">a</td>",
                    "<td style=\"font-weight:bold;; color:black;\">a</td>"},
        DisplayCase{"<td>a</td><td>b</td>", "<td style=\"color:black;\">a</td><td>b</td>"},
        // A styled tag that does not close right after its quote is no match; the next is.
        DisplayCase{"<td style=\"x\" id=1><td style=\"y\">",
                    "<td style=\"x\" id=1><td style=\"y; color:black;\">"},
        DisplayCase{"<head></head><p>x</p>",
                    "<head><link rel=\"stylesheet\" type=\"text/css\" "
                    "href=\"webview.css\">\n</head><p>x</p>"},
        DisplayCase{"<td style=\"unterminated", "<td style=\"unterminated"}));

TEST(DisplayOfAHugeMessage, StylesAHalfMebibyteCellInLinearTime) {
  const std::string cell(512 * 1024, 'a');
  std::string html = "<table><tr><td style=\"" + cell + "\">x</td></tr></table>";
  // Fills the message up to exactly 1 MiB, so the long cell is followed by plain text that the
  // styling must also get through.
  html.append(1024 * 1024 - html.size(), 'b');
  // Its processor time, which a loaded machine does not stretch: a quadratic styling takes
  // minutes of it.
  const auto started = testing_support::threadProcessorTime();
  const auto shown = T::htmlForDisplay(html);
  EXPECT_LT(testing_support::threadProcessorTime() - started, std::chrono::seconds(1));
  // The output grows by the 14 characters of the added style and nothing else, so no part of the
  // big cell was lost or repeated.
  EXPECT_EQ(shown.size(), html.size() + std::string_view("; color:black;").size());
  EXPECT_NE(shown.find(cell + "; color:black;\">x"), std::string::npos);
  // Many unclosed styled tags cost one scan each, not one per character.
  std::string many;
  // Each tag closes its quote but is followed by a blank, not ">", so none of the 50000 matches
  // and the text must come back unchanged.
  for (int i = 0; i < 50000; ++i) many += "<td style=\"a\" ";
  EXPECT_EQ(T::htmlForDisplay(many), many);
}

TEST(LogExcerpt, KeepsShortTextsAndCutsLongOnesAtCharacterBoundaries) {
  EXPECT_EQ(T::logExcerpt(std::string(512, 'a')), std::string(512, 'a'));
  // The two-byte character takes bytes 256 and 257. A cut after 256 bytes would split it, so the
  // head ends at 255, the seven-character mark follows, and the tail is the last 256 bytes.
  const auto longText = std::string(255, 'a') + "\xC3\xA9" + std::string(600, 'b');
  const auto excerpt = T::logExcerpt(longText);
  EXPECT_EQ(excerpt.substr(0, 255), std::string(255, 'a'));
  EXPECT_EQ(excerpt.substr(255, 7), "<.....>");
  EXPECT_EQ(excerpt.substr(262), std::string(256, 'b'));
}

TEST(Navigation, OnlyTheMessageItselfLoadsAndLinksLeaveForTheBrowser) {
  using T::Navigation;
  using T::NavigationDecision;
  EXPECT_EQ(T::decideNavigation(Navigation::linkActivated),
            NavigationDecision::openOutsideThenCancel);
  EXPECT_EQ(T::decideNavigation(Navigation::other), NavigationDecision::allow);
  // These are dropped without opening anything in the browser, unlike a link.
  for (auto other : {Navigation::formSubmitted, Navigation::backForward, Navigation::reload,
                     Navigation::formResubmitted})
    EXPECT_EQ(T::decideNavigation(other), NavigationDecision::cancel);
}

TEST(ContentHeight, TakesOnlyAFiniteHeightFromTheHeightMessage) {
  EXPECT_EQ(T::reportedContentHeight("scrollHeight", "412.5"), 412.5);
  EXPECT_EQ(T::reportedContentHeight("other", "412"), std::nullopt);
  // "inf" and "nan" can parse as numbers and "12px" begins with one, so parsing alone is not a
  // sufficient test. Negative heights are refused too.
  for (auto bad : {"", "abc", "12px", "-3", "inf", "nan"})
    EXPECT_EQ(T::reportedContentHeight("scrollHeight", bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace trelvan
