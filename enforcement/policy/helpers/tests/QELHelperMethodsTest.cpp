/*
 * Table-driven checks of the helper functions: hex decoding, base64 output, message substitution,
 * the installer-package version rule, remaining time and the case-blind text tests. The rows sit
 * on the edges where a result changes, so a changed rule shows up as one named row. The functions
 * are called directly with plain values and share no state between tests.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "enforcement/policy/helpers/QELHelperMethods.h"
#include "enforcement/policy/helpers/RemainingTime.h"
#include "enforcement/policy/helpers/StringMatching.h"

namespace {

using qel::QELHelperMethods;
using Bytes = std::vector<std::uint8_t>;

// Digits are taken in pairs and other characters are passed over. "0a:1b" gives two bytes, while
// in "a:" the colon ends the pair early and the lone digit becomes 0x0A. A lone digit at the very
// end is dropped instead, as "abc" shows.
TEST(QELHelperMethodsTest, HexTextBecomesBytes) {
  const struct {
    const char* text;
    Bytes bytes;
  } cases[] = {
      {"0A1b", {0x0A, 0x1B}},
      {"0a:1b", {0x0A, 0x1B}},  // the colon is skipped
      {"abc", {0xAB}},          // the last unpaired digit is ignored
      {"a", {}},                // too short
      {"", {}},
      {"a:", {0x0A}},  // a digit before a non-digit counts alone
      {"zz0f", {0x0F}},
      {"FF00", {0xFF, 0x00}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(QELHelperMethods::dataFromHexString(c.text), c.bytes) << c.text;
}

// The hex is decoded to bytes before encoding: "0a1b" is two bytes, hence four characters with one
// "=" of padding.
TEST(QELHelperMethodsTest, HexTextBecomesBase64WithLineBreaks) {
  EXPECT_EQ(QELHelperMethods::base64StringFromHex("0a1b"), "Chs=");
  // A SHA-1 digest fits one line.
  EXPECT_EQ(QELHelperMethods::base64StringFromHex("da39a3ee5e6b4b0d3255bfef95601890afd80709"),
            "2jmj7l5rSw0yVb/vlWAYkK/YBwk=");
  // 60 bytes give 80 characters: a CR LF after the 64th.
  const auto lines = QELHelperMethods::base64StringFromHex(std::string(120, 'f'));
  // 80 characters and one two-character break make 82. Searching on from 66 proves that no second
  // break follows the last, shorter line.
  ASSERT_EQ(lines.size(), 82u);
  EXPECT_EQ(lines.substr(64, 2), "\r\n");
  EXPECT_EQ(lines.find("\r\n", 66), std::string::npos);
}

// An empty value and no value behave alike. Without a value a section loses its whole content, and
// a placeholder outside a section reads "N/A"; with one, only the section markers go. Placeholders
// of other keys stay as they are.
TEST(QELHelperMethodsTest, SubstitutesOneKeyOfAMessage) {
  const struct {
    const char* message;
    std::optional<std::string> value;
    const char* expected;
  } cases[] = {
      {"X{{user-section}}Y {{user}}{{/user-section}}Z", "", "XZ"},
      {"X{{user-section}}Y {{user}}{{/user-section}}Z", std::nullopt, "XZ"},
      {"X{{user-section}}Y {{user}}{{/user-section}}Z", "bob", "XY bobZ"},
      {"Hi {{user}}", "", "Hi N/A"},
      {"Hi {{user}} and {{user}}", std::nullopt, "Hi N/A and N/A"},
      {"Hi {{user}}", "bob", "Hi bob"},
      {"{{other}} {{user}}", "bob", "{{other}} bob"},
      // Two sections without a value: markers go and the placeholders stay empty.
      {"{{user-section}}a{{user}}{{/user-section}}{{user-section}}b{{/user-section}}", "", "ab"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(QELHelperMethods::substituteKey("user", c.message, c.value), c.expected) << c.message;
}

// The rows pair the last version on one side with the first on the other: 11.7.6 and 11.7.7,
// 12.6.5 and 12.6.6, 13.2.9 and 13.3.0. The limit is separate for each major version, so 13.2.9 is
// still true although the lower 12.6.6 is false.
TEST(QELHelperMethodsTest, InstallerPackagesGoToTheServiceFromTheVersionsItWatches) {
  const struct {
    QELHelperMethods::OperatingSystemVersion version;
    bool gui;
  } cases[] = {
      {{10, 15, 7}, true}, {{11, 7, 6}, true},  {{11, 7, 7}, false}, {{11, 6, 9}, true},
      {{12, 6, 5}, true},  {{12, 6, 6}, false}, {{12, 7, 0}, false}, {{13, 2, 9}, true},
      {{13, 3, 0}, false}, {{14, 0, 0}, false}, {{0, 0, 0}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(QELHelperMethods::guiHandlesInstallerPackages(c.version), c.gui)
        << c.version.major << "." << c.version.minor << "." << c.version.patch;
  // No version to read here: 0.0.0.
  EXPECT_TRUE(QELHelperMethods::daemonHandlesInstallerPackages());
}

TEST(QELHelperMethodsTest, RemainingTimeInDaysOrClockTime) {
  using namespace std::chrono;
  // A fixed start keeps the result independent of the clock; only the difference to the end
  // matters.
  const auto start = system_clock::time_point(seconds(1'700'000'000));
  const struct {
    seconds left;
    const char* text;
  } cases[] = {
      {hours(26), "1 day"},
      {hours(49), "2 days"},
      {hours(1) + minutes(2) + seconds(3), "01:02:03"},
      {hours(24), "1 day"},
      {hours(23) + minutes(59) + seconds(59), "23:59:59"},
      {seconds(0), "00:00:00"},
      {seconds(-90), "00:00:00"},  // an end before the start
  };
  // From 24 hours on, whole days are shown and the rest is cut off: 49 hours is "2 days". One
  // second less than 24 hours still reads as clock time.
  for (const auto& c : cases) EXPECT_EQ(qel::remainingTime(start, start + c.left), c.text);
}

// "pkg" is shorter than ".pkg" and must fail without reading before the text; null on either side
// of the suffix test is false too.
TEST(QELHelperMethodsTest, SuffixAndPrefixIgnoreCase) {
  EXPECT_TRUE(qel::ends_with("Setup.PKG", ".pkg"));
  EXPECT_TRUE(qel::ends_with("Tool.app", ".APP"));
  EXPECT_FALSE(qel::ends_with("pkg", ".pkg"));
  EXPECT_FALSE(qel::ends_with(nullptr, ".pkg"));
  EXPECT_FALSE(qel::ends_with("a.pkg", nullptr));
  EXPECT_TRUE(qel::source_targets("/Volumes/Disk/x", "/volumes/"));
  EXPECT_FALSE(qel::source_targets("/Users/x", "/volumes/"));
  EXPECT_FALSE(qel::source_targets(nullptr, "/"));
}

}  // namespace
