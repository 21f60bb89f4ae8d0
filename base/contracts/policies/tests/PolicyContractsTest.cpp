/*
 * Checks how several policy contracts are read, from a full sample item and from small bodies
 * built in place. The helpers at the top assemble the XML: setting makes one name and value pair,
 * and settings wraps such pairs in the sections the agent configuration reads and adds the event
 * algorithm it requires. The tests then compare the getters with expected values, covering
 * defaults, malformed values and extra elements. Where a setting is skipped instead of failing the
 * contract, the captured log is checked too.
 */
#include <gtest/gtest.h>

#include "base/contracts/policies/ApplicationControlConfigPolicyContract.h"
#include "base/contracts/policies/ApplicationControlPolicyContract.h"
#include "base/contracts/policies/MacAgentConfigurationContract.h"
#include "base/contracts/policies/RemoteClientTaskContract.h"
#include "testing/clientitems/ClientItemFixtures.h"
#include "testing/support/TestRoot.h"

using namespace zv;
using testing_support::clientItem;
using testing_support::contractFromBody;
using testing_support::LogCapture;
using testing_support::sampleContract;

namespace {

// The number becomes the last twelve hex digits, padded with zeros, so guid(9) ends in
// 000000000009 and guid(10) in 00000000000A. The samples use ids of this pattern.
Uuid guid(int n) { return uuidLiteral(fmt::format("A1B2C3D4-0000-4000-8000-{:012X}", n)); }

// The agent configuration cannot be made without an event signature algorithm, so settings appends
// this to keep the cases about the settings alone.
const char* kEventAlgorithm =
    "<HashConfiguration><EventSignatureAlgorithmId>CCA0ED19-C894-4E75-89B2-ABAD4D4634D2"
    "</EventSignatureAlgorithmId></HashConfiguration>";

// No value and an empty value are different inputs: nullopt leaves the Value element out, while an
// empty string writes an empty one. The settings table relies on that difference.
std::string setting(const std::string& name, const std::optional<std::string>& value) {
  return "<ParameterValue><Name>" + name + "</Name>" +
         (value ? "<Value>" + *value + "</Value>" : "") + "</ParameterValue>";
}

std::string settings(const std::string& entries) {
  return "<Sections><MacAgentConfigurationSection><Values>" + entries +
         "</Values></MacAgentConfigurationSection></Sections>" + kEventAlgorithm;
}

}  // namespace

TEST(PolicyContractsTest, ConfigurationPolicySampleAndDefaults) {
  const auto policy = sampleContract<ApplicationControlConfigPolicyContract>();
  ASSERT_TRUE(policy);
  EXPECT_TRUE(ApplicationControlConfigPolicyContract::clientId().isZero());
  EXPECT_EQ(policy->priority(), 10);
  EXPECT_EQ(policy->quarantinePath(), "/Library/Quarantine");
  EXPECT_EQ(policy->eventsInterval(), 600);
  EXPECT_EQ(policy->jitOneTimeApprovalDuration(), 15);
  EXPECT_EQ(policy->pathExclusions(), (std::vector<std::string>{"/opt/tools", "/usr/local/bin"}));

  // The interval written straight into this body is not picked up: 0 is expected, not 60, along
  // with the empty defaults of the other fields.
  const auto bare = contractFromBody<ApplicationControlConfigPolicyContract>(
      "<EventsInterval>60</EventsInterval>");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->priority(), 0);
  EXPECT_EQ(bare->quarantinePath(), "");
  EXPECT_EQ(bare->eventsInterval(), 0);
  EXPECT_EQ(bare->jitOneTimeApprovalDuration(), 0);
  EXPECT_TRUE(bare->pathExclusions().empty());
}

TEST(PolicyContractsTest, ApplicationControlPolicyKeepsValidIdsInDocumentOrder) {
  const auto policy = sampleContract<ApplicationControlPolicyContract>();
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->applicationActionIds(), (std::vector<Uuid>{guid(1), guid(2)}));
  EXPECT_TRUE(policy->appliesToAllProcesses());
  EXPECT_EQ(policy->childApplicationActionIds(), std::vector<Uuid>{guid(3)});
  EXPECT_TRUE(policy->endsProcessing());
  EXPECT_FALSE(policy->endsProcessingChild());
  EXPECT_EQ(policy->mandatoryFilterIds(), (std::vector<Uuid>{guid(4), guid(5), guid(6)}));
  EXPECT_TRUE(policy->negativeFilterIds().empty());
  EXPECT_EQ(policy->positiveFilterIds(), std::vector<Uuid>{guid(7)});
  EXPECT_EQ(policy->priority(), -5);
  EXPECT_TRUE(policy->sendActionEvent());
  EXPECT_FALSE(policy->stage2Processing());

  // Values of the wrong form do not fail the contract: "high" is no number, so the priority stays
  // 0, and "True" with a capital letter does not count as true.
  const auto other = contractFromBody<ApplicationControlPolicyContract>(
      "<Priority>high</Priority><EndsProcessing>True</EndsProcessing>");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->priority(), 0);
  EXPECT_FALSE(other->endsProcessing());
}

// Two items that differ only in an unknown element must give the same id and name, which shows
// that the extra content neither fails the contract nor leaks into it.
TEST(PolicyContractsTest, RemoteClientTaskIgnoresExtraElements) {
  const auto plain = contractFromBody<RemoteClientTaskContract>("");
  const auto extra = contractFromBody<RemoteClientTaskContract>("<Anything>1</Anything>");
  ASSERT_TRUE(plain && extra);
  EXPECT_EQ(plain->itemId(), extra->itemId());
  EXPECT_EQ(plain->name(), extra->name());
  EXPECT_TRUE(sampleContract<RemoteClientTaskContract>());
}

TEST(PolicyContractsTest, AgentConfigurationSampleIsReadByLocalNames) {
  // The capture has to exist before the sample is read, since the line checked at the end is
  // logged during parsing.
  LogCapture log;
  const auto configuration = sampleContract<MacAgentConfigurationContract>();
  ASSERT_TRUE(configuration);
  EXPECT_EQ(configuration->dkwImmediateTaskExecutionPollingIntervalMilliseconds(), 60000);
  EXPECT_TRUE(configuration->showMenuBarIcon());
  EXPECT_EQ(configuration->allowedClientItemSignatureAlgorithmIds(),
            (std::vector<Uuid>{uuidLiteral("BC4EBC42-ACFC-4A51-90C3-4DE2F09486D5"),
                               uuidLiteral("CCA0ED19-C894-4E75-89B2-ABAD4D4634D2")}));
  EXPECT_EQ(configuration->eventSignatureAlgorithmId(),
            uuidLiteral("CCA0ED19-C894-4E75-89B2-ABAD4D4634D2"));
  EXPECT_EQ(configuration->inventoryHashAlgorithmIds(),
            (std::vector<Uuid>{uuidLiteral("3BC0E8A0-CAA1-40E0-B705-C8D990C0BABF"),
                               uuidLiteral("1A160EE1-61C1-41F2-8758-A7562E84B358")}));
  EXPECT_EQ(configuration->agentCredentialsIds(), std::vector<Uuid>{guid(9)});
  EXPECT_TRUE(
      log->contains("Ignoring unsupported configuration parameter 'dkwUnknownSetting' in "
                    "MacAgentConfigurationContract"));
}

// Each row gives the setting entries, the two resulting values and, where one is expected, part of
// a log line. Rows with a repeated setting show how a later entry acts on an earlier one: after
// 60000, an entry without a Value element puts the interval back to 300000, whereas an empty Value
// is logged as invalid and leaves 60000 in place. The menu-bar rows accept "YES", "true" and "1"
// as on, "no" and "0" as off.
TEST(PolicyContractsTest, AgentConfigurationSettingsTable) {
  const std::string polling = "dkwImmediateTaskExecutionPollingIntervalMs";
  const std::string menuBar = "dkwLoadSystemTrayIconBool";
  struct Case {
    std::string entries;
    std::int64_t polling;
    bool menuBar;
    std::optional<std::string> line;
  } cases[] = {
      {"", 300000, false, std::nullopt},
      {setting(polling, "60000"), 60000, false, std::nullopt},
      {setting(polling, "fast"), 300000, false,
       "Ignoring invalid value 'fast' for configuration parameter "
       "'dkwImmediateTaskExecutionPollingIntervalMs' in MacAgentConfigurationContract"},
      {setting(polling, "60000") + setting(polling, std::nullopt), 300000, false, std::nullopt},
      {setting(polling, "60000") + setting(polling, ""), 60000, false,
       "Ignoring invalid value '' for configuration parameter"},
      {setting(menuBar, "YES"), 300000, true, std::nullopt},
      {setting(menuBar, "true"), 300000, true, std::nullopt},
      {setting(menuBar, "1"), 300000, true, std::nullopt},
      {setting(menuBar, "no"), 300000, false, std::nullopt},
      {setting(menuBar, "0"), 300000, false, std::nullopt},
      {setting(menuBar, "YES") + setting(menuBar, ""), 300000, true,
       "Ignoring invalid value '' for configuration parameter 'dkwLoadSystemTrayIconBool'"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row keeps a line logged by an earlier row from satisfying a later
    // check.
    LogCapture log;
    const auto configuration = contractFromBody<MacAgentConfigurationContract>(settings(c.entries));
    ASSERT_TRUE(configuration) << c.entries;
    EXPECT_EQ(configuration->dkwImmediateTaskExecutionPollingIntervalMilliseconds(), c.polling)
        << c.entries;
    EXPECT_EQ(configuration->showMenuBarIcon(), c.menuBar) << c.entries;
    // Rows without an expected line make no claim about the log; they do not assert that it is
    // empty.
    if (c.line) {
      EXPECT_TRUE(log->contains(*c.line)) << c.entries;
    }
  }
}

TEST(PolicyContractsTest, AgentConfigurationFailsOnASettingWithoutName) {
  // Goes through the factory directly because the error itself is needed. A setting without a name
  // is not skipped like one with a bad value: it fails the whole contract.
  const auto made = XmlBasedContractFactory::shared().makeContract(
      clientItem(MacAgentConfigurationContract::kTypeName,
                 settings("<ParameterValue><Value>1</Value></ParameterValue>")));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().description(), "No element at path 'Name'.");
}
