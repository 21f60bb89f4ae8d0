/*
 * Exercises the two text validators of the server settings dialog, the form that holds their
 * verdicts, and the message for Save's result. Tables of texts with expected verdicts drive the
 * validators directly. Another table fills a form through appear, after which one form is edited
 * field by field to see its flags and save arguments follow. The last test feeds the validators
 * megabyte inputs and bounds the time each may take.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "selfservice/core/screens/serversettings/ServerSettingsForm.h"

namespace wrenfield {
namespace {

// One text and the verdict expected for it; the tests of both validators share it.
struct Case {
  std::string text;
  bool accepted;
};

TEST(ServerSettingsFormTest, TheUrlPatternIsSearchedWithLineAnchorsAndAnyCharacterDots) {
  const std::vector<Case> cases = {
      {"", false},
      {"https://server.example.com", true},
      {"http://server.example.com/Console/", true},
      {"HTTPS://server.example.com", false},
      {"ftp://server.example.com", false},
      {"http://abc", false},
      {"http://abcd", true},
      {"https://server.example.local", true},
      {"https://server.example.technology", true},
      {"http://10.0.0.1", false},
      {"http://10.0.0.1/ab", true},
      {"https://server.example.com:8443", true},
      {"https://server.example.com:admin/", true},
      {"https://server.example.com/Con sole", false},
      {"https://server.example com", true},
      {"https://server.example.com/caf\u00E9/\u0663", true},
      {"https://server.example.com\n", true},
      {"https://server.example.com\r\n", true},
      {"pasted\nhttps://server.example.com\ntext", true},
      {"see https://server.example.com", false},
      {"https://server.example.com/\x7f", false},
  };
  for (const auto& [text, accepted] : cases)
    EXPECT_EQ(isServerUrlAcceptable(text), accepted) << text;
}

TEST(ServerSettingsFormTest, TheInstallCodeIsEmptyOrEndsInThreeGroups) {
  const std::vector<Case> cases = {
      {"", true},
      {"ABCD1234efgh", true},
      {"ABCD-1234-efgh", true},
      {"ABCD-1234efgh", true},
      {"anything ABCD1234EFGH", true},
      {"ABC-D1234EFGH", false},
      {"ABCD1234EFGH ", false},
      {"ABCD1234EFGH\n", true},
      {"\u0661\u0662\u0663\u0664ABCD1234", true},
      {"ABCD1234EFG", false},
      {"ABCD--1234EFGH", false},
      {"\u00C4ABCD1234EFGH", true},  // the leading letter lies before the three groups
      {"\u00C4BCD1234EFGH", false},
      {"\u00C4BC-1234-EFGH", false},
  };
  for (const auto& [text, accepted] : cases) EXPECT_EQ(validateInstallCode(text), accepted) << text;
}

TEST(ServerSettingsFormTest, FlagsFollowTheirFieldsAndSaveNeedsBoth) {
  // The configured values handed to appear and the flags they must give; an absent value has to
  // act like an empty text.
  struct FormCase {
    const char* name;
    std::optional<std::string> baseUrl;
    std::optional<std::string> installCode;
    bool urlValid;
    bool codeValid;
  };
  const std::vector<FormCase> cases = {
      {"nothing configured", std::nullopt, std::nullopt, false, true},
      {"a matching URL, no code", "https://server.example.com", std::nullopt, true, true},
      {"a matching URL and a wrong code", "https://server.example.com", "ABC", true, false},
      {"a URL followed by a line break", "https://server.example.com\n", std::nullopt, true, true},
      {"an empty URL configured", "", "ABCD-1234-EFGH", false, true},
  };
  for (const auto& [name, baseUrl, installCode, urlValid, codeValid] : cases) {
    // Names the row in a failure message, since every row runs through the same expectations.
    SCOPED_TRACE(name);
    ServerSettingsForm form;
    form.appear(baseUrl, installCode);
    EXPECT_EQ(form.url(), baseUrl.value_or(""));
    EXPECT_EQ(form.isUrlValid(), urlValid);
    EXPECT_EQ(form.isInstallCodeValid(), codeValid);
    EXPECT_EQ(form.saveEnabled(), urlValid && codeValid);
  }

  // One form goes through successive edits, so each expectation depends on the fields left by the
  // steps before it.
  ServerSettingsForm form;
  form.appear("https://server.example.com", "ABC");
  EXPECT_FALSE(form.saveEnabled());
  form.setInstallCode("");  // cleared: sent as absent, the daemon keeps its code
  EXPECT_TRUE(form.saveEnabled());
  EXPECT_EQ(form.saveArguments(),
            (ServerSettingsForm::SaveArguments{"https://server.example.com", std::nullopt}));
  // The spaces after the slash make the URL unacceptable; the install code is still empty and
  // acceptable, so the URL alone blocks Save.
  form.setUrl("https://server.example.com/ path ");
  EXPECT_FALSE(form.saveEnabled());
  form.setUrl("  https://server.example.com");  // a search: the line must still start with it
  EXPECT_FALSE(form.saveEnabled());
  form.setUrl("https://other.example.org/x");
  // The leading space is allowed because only the end of the code is matched, and it must reach
  // the save arguments untrimmed.
  form.setInstallCode(" ABCD1234EFGH");
  EXPECT_EQ(form.saveArguments(),
            (ServerSettingsForm::SaveArguments{"https://other.example.org/x", " ABCD1234EFGH"}));

  // A new presentation starts from the initial values.
  form.appear(std::nullopt, std::nullopt);
  EXPECT_FALSE(form.isUrlValid());
  EXPECT_TRUE(form.isInstallCodeValid());
  // Both fields are empty again, so both arguments are absent and nothing typed earlier is left
  // over.
  EXPECT_EQ(form.saveArguments(), ServerSettingsForm::SaveArguments{});
}

TEST(ServerSettingsFormTest, SaveSaysWhetherTheDaemonTookTheSettings) {
  EXPECT_EQ(saveOutcome(true), StyledText("Server and optional install code are set."));
  // A refusal (such as of a URL with a line break, which passes the dialog's check) and a failed
  // call read alike.
  EXPECT_EQ(saveOutcome(false),
            StyledText("Server and optional install code are not set.", ColorRole::red));
  EXPECT_EQ(saveOutcome(std::nullopt),
            StyledText("Server and optional install code are not set.", ColorRole::red));
}

// A pasted megabyte is checked within the matcher's time limit: a URL with a long path is
// found, and the first two refused texts send the pattern into backtracking without end, run
// out of the time limit and count as not matching.
TEST(ServerSettingsFormTest, APastedMegabyteIsDecidedWithinTheTimeLimit) {
  const std::size_t megabyte = 1 << 20;
  const std::vector<Case> cases = {
      {"https://server.example.com/" + std::string(megabyte, 'a'), true},
      {"https://" + std::string(megabyte, 'a') + "!", false},
      {"https://server.example.com/" + std::string(megabyte, 'a') + " ", false},
      {std::string(megabyte, '\n') + "https://server.example.com", true},
      {std::string(megabyte, 'x'), false},
  };
  for (const auto& [text, accepted] : cases) {
    const auto started = std::chrono::steady_clock::now();
    // Only the first 40 characters go into a failure message, which would otherwise print the
    // whole megabyte.
    EXPECT_EQ(isServerUrlAcceptable(text), accepted) << text.substr(0, 40);
    // The limit applies to each text separately, as the clock is restarted for every row.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  }
  const auto started = std::chrono::steady_clock::now();
  // The trailing hyphen leaves no group at the end, so the text is refused despite its million
  // letters.
  EXPECT_FALSE(validateInstallCode(std::string(megabyte, 'A') + "-"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

}  // namespace
}  // namespace wrenfield
