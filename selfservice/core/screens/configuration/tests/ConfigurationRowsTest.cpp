/*
 * Checks which rows a configuration yields, how each value is written and where numbers change
 * form. `titles` compares the order of the rows, while `valueOf` looks a value up by title so that
 * the expectations need no indexes. Locale and time zone are fixed, so the date text does not
 * depend on the machine's settings.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "selfservice/core/screens/configuration/ConfigurationRows.h"

namespace wrenfield {
namespace {

using namespace std::chrono;

const DisplayLocale kUs{"en_US", "UTC"};

std::vector<std::string> titles(const std::vector<ConfigValue>& rows) {
  std::vector<std::string> result;
  for (const auto& row : rows) result.push_back(row.title);
  return result;
}

// The marker for a missing row differs from an empty string, because a row with an empty value is
// a valid result that the tests also expect.
std::string valueOf(const std::vector<ConfigValue>& rows, std::string_view title) {
  for (const auto& row : rows)
    if (row.title == title) return row.value;
  return "(no row)";
}

// An absent configuration and one with nothing set are different cases: the first gives no rows,
// the second the eleven that are always there. The override and the two lists are missing from
// these titles because they appear only when set.
TEST(ConfigurationRowsTest, NoConfigurationHasNoRowsAndAnEmptyOneHasElevenPlaceholders) {
  EXPECT_TRUE(configurationRows(std::nullopt, kUs).empty());
  const auto rows = configurationRows(zv::RawConfig{}, kUs);
  EXPECT_EQ(
      titles(rows),
      (std::vector<std::string>{
          "Base URL:", "Install Code:", "Login Processing Delay (seconds):",
          "Validate Server Certificate:", "Platform ID:", "Current Server Certificate Thumbprint:",
          "DKW Immediate Task Execution Polling Interval (milliseconds):",
          "JIT Admin Privileges One Time Approval Duration (seconds):", "Show Menu Bar Icon:",
          "Event Signature Algorithm ID:", "Policies Last Updated:"}));
  for (const auto& row : rows) EXPECT_EQ(row.value, "<empty>") << row.title;
}

TEST(ConfigurationRowsTest, EachSettingIsWrittenByItsRule) {
  zv::RawConfig config;
  // Present but empty, so the row must show an empty text and not "<empty>".
  config.baseUrl = "";
  config.baseUrlOverride = "";
  config.installCode = "ABCD-1234-EFGH";
  config.loginProcessingDelaySeconds = 30;
  // Neither 0 nor 1, to show that the test is for nonzero and not for equality with 1.
  config.validateServerCertificate = 2;
  config.platformId = zv::Uuid::parse("0123ABCD-4567-89EF-0123-456789ABCDEF");
  config.currentServerCertificateThumbprint = "AB12CD";
  // The first value in exponent form; the delay of 30 above takes the fixed form with ".0" added.
  config.dkwImmediateTaskExecutionPollingIntervalMilliseconds = 1e16;
  config.jitAdminPrivilegesOneTimeApprovalDurationSeconds = 0.25;
  config.showMenuBarIcon = false;
  config.allowedClientItemSignatureAlgorithmIds =
      std::vector{*zv::Uuid::parse("AAAAAAAA-0000-0000-0000-000000000001"),
                  *zv::Uuid::parse("BBBBBBBB-0000-0000-0000-000000000002")};
  // Present without items, which must give no row at all, the same as an absent list.
  config.inventoryHashAlgorithmIds = std::vector<zv::Uuid>{};
  config.clientItemsLastUpdated = sys_days{2024y / January / 31} + 8h + 15min;
  config.agentId = zv::Uuid::random();  // never shown
  const auto rows = configurationRows(config, kUs);
  // The eleven constant rows, the override and the one list that has items: 11 + 1 + 1. The event
  // signature algorithm is not set but still counts, with its placeholder.
  ASSERT_EQ(rows.size(), 13u);
  EXPECT_EQ(rows[1], (ConfigValue{"Base URL Override:", ""}));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Base URL:", ""},
      {"Install Code:", "ABCD-1234-EFGH"},
      {"Login Processing Delay (seconds):", "30.0"},
      {"Validate Server Certificate:", "true"},
      {"Platform ID:", "0123abcd-4567-89ef-0123-456789abcdef"},
      {"Current Server Certificate Thumbprint:", "ab12cd"},
      {"DKW Immediate Task Execution Polling Interval (milliseconds):", "1e+16"},
      {"JIT Admin Privileges One Time Approval Duration (seconds):", "0.25"},
      {"Show Menu Bar Icon:", "false"},
      {"Allowed Client Item Signature Algorithm IDs:",
       "aaaaaaaa-0000-0000-0000-000000000001\nbbbbbbbb-0000-0000-0000-000000000002"},
      {"Inventory Hash Algorithm IDs:", "(no row)"},
      {"Policies Last Updated:", "Jan 31, 2024, 8:15:00\u202FAM UTC"},
  };
  for (const auto& [title, value] : expected) EXPECT_EQ(valueOf(rows, title), value) << title;

  config.validateServerCertificate = 0;
  EXPECT_EQ(valueOf(configurationRows(config, kUs), "Validate Server Certificate:"), "false");
}

TEST(ConfigurationRowsTest, NumbersAreShortestAndTurnToExponentsFarOut) {
  // The pairs close in on both limits. Doubles of this size lie 2 apart, so 9999999999999998 is
  // the last one before 1e16 and must still be written out in full; 0.0001 is itself still fixed,
  // and 0.00001 is past the limit. The negative values show that the magnitude decides, not the
  // sign.
  const std::vector<std::pair<double, std::string>> cases = {
      {30, "30.0"},
      {0, "0.0"},
      {-2, "-2.0"},
      {0.1, "0.1"},
      {1234.5678, "1234.5678"},
      {1e15, "1000000000000000.0"},
      {9999999999999998, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {-1e300, "-1e+300"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(decimalText(value), text) << value;
}

}  // namespace
}  // namespace wrenfield
