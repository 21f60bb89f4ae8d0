/*
 * Tests how a configuration file and a client item database become the published snapshot: which
 * policies are taken and in what order, which configuration policy wins, what the just-in-time
 * request adds, and which defaults fill missing keys. Tests write rows or a configuration through
 * the fixture, reload, and then read the current snapshot and the log. Several reload one object
 * more than once, because what was loaded before decides what a failed or partial load leaves in
 * force. Where that history would disturb a case, a fresh configuration object is made for it.
 */
#include "base/config/names/Constants.h"
#include "base/config/settings/AgentConfiguration.h"
#include "enforcement/policy/config/tests/PolicySetFixture.h"

namespace {

using contract_tests::idList;

class CurrentConfigTest : public PolicySetFixture {};

TEST_F(CurrentConfigTest, EnabledPoliciesLoadInEvaluationOrder) {
  database().add({
      policy("P1", "a first by name", 1),
      policy("P2", "Z first by case", 1),
      policy("P3", "b lowest priority", -4),
      policy("P4", "not enabled", 0),
      policy("P5", "missing filter", 0, idList("PositiveFileFilterIds", {"MISSING"})),
      item("DenyExecuteContract", "D1"),
      policy("P6", "with action", 9, idList("ApplicationActionIds", {"D1"})),
  });
  // P1 is enabled in lower case and still matches its row. P4 is not named and P5 lacks its
  // filter, so four of the six policies remain, ordered by priority: -4 (P3), 1 (P2 and P1), 9
  // (P6).
  ASSERT_TRUE(reload({"p1", "P2", "P3", "P5", "P6"}));
  // Equal priorities by name in code point order: "Z" before "a".
  EXPECT_EQ(sortedIds(), (std::vector<std::string>{"P3", "P2", "P1", "P6"}));
  const auto snapshot = current.snapshot();
  EXPECT_EQ(snapshot->applicablePolicies.size(), 4u);
  // The unsorted list starts with P1 where the sorted one starts with P3, so the two orders are
  // kept apart.
  EXPECT_EQ(snapshot->applicablePolicies.front()->ItemId, "P1");
  // P6 comes last with priority 9, and its reference to D1 has been resolved to an action.
  EXPECT_EQ(snapshot->sortedApplicablePolicies.back()->ApplicationActions.size(), 1u);
  EXPECT_TRUE(log->contains("Policy P5 is invalid, not adding to applicable policies"));
  EXPECT_TRUE(log->contains("Loaded 4 applicable policies."));
  EXPECT_EQ(snapshot->values.machineId, "A0000000-0000-4000-8000-000000000001");

  // Nothing enabled empties the set; a policy set taken before stays whole for its reader.
  ASSERT_TRUE(reload({}));
  EXPECT_FALSE(current.hasPolicies());
  EXPECT_EQ(snapshot->sortedApplicablePolicies.size(), 4u);
  EXPECT_TRUE(
      log->contains("Enabled policy guids is empty, setting applicable policies to nothing."));
}

TEST_F(CurrentConfigTest, TheLowerConfigurationPriorityWinsWhateverTheRowOrder) {
  // The first two cases hold the same rows in opposite order and expect C2, since 2 is lower than
  // 5. In the last, C2 has the lower number but is not enabled, so C5 is chosen.
  const struct {
    const char* name;
    std::vector<Item> rows;
    std::vector<std::string> enabled;
    std::string chosen;
  } cases[] = {
      {"5 then 2", {configPolicy("C5", 5), configPolicy("C2", 2)}, {"C5", "C2"}, "C2"},
      {"2 then 5", {configPolicy("C2", 2), configPolicy("C5", 5)}, {"C5", "C2"}, "C2"},
      {"a tie keeps the first", {configPolicy("T1", 3), configPolicy("T2", 3)}, {"T1", "T2"}, "T1"},
      {"not enabled is not chosen", {configPolicy("C2", 2), configPolicy("C5", 5)}, {"C5"}, "C5"},
  };
  int index = 0;
  for (const auto& c : cases) {
    const auto logical = fmt::format("/var/tmp/case{}.db", index++);
    std::filesystem::create_directories((root / logical).parent_path());
    testing_support::ClientItemFixtureDatabase rows(root / logical);
    rows.add(c.rows);
    // A configuration policy once held stays in force over later loads, so a shared object would
    // carry one case's choice into the next. The database file is new for each case too.
    qel::QELCurrentConfig fresh({std::chrono::milliseconds(200), std::chrono::seconds(2)});
    fresh.reload(configurationEnabling(c.enabled), logical);
    ASSERT_TRUE(fresh.hasConfigPolicy()) << c.name;
    EXPECT_EQ(fresh.qelConfigPolicy()->ItemId, c.chosen) << c.name;
    // Configuration policies are no application-control policies.
    EXPECT_FALSE(fresh.hasPolicies()) << c.name;
  }
}

TEST_F(CurrentConfigTest, TheHeldConfigurationPolicyStaysUntilARowReplacesIt) {
  database().add({configPolicy("T1", 3), configPolicy("T2", 3), policy("P1", "p", 0)});
  ASSERT_TRUE(reload({"T1", "T2", "P1"}));
  EXPECT_EQ(configPolicyId(), "T1");
  // The next reload takes the fresh copy of the same policy.
  log->clear();
  // T1 is now the policy held. Its own row replaces it with a fresh copy, while T2, with the same
  // priority 3, does not displace it.
  ASSERT_TRUE(reload({"T1", "T2", "P1"}));
  EXPECT_EQ(configPolicyId(), "T1");
  EXPECT_TRUE(log->contains("Reloaded configuration policy T1"));
  EXPECT_TRUE(
      log->contains("Configuration policies have the same priority 3, sticking with policy "
                    "T1 instead of T2"));
  // Keeps the object itself, so the comparison below tells a policy left alone from one built
  // again with the same id.
  const auto before = current.qelConfigPolicy();

  // A row that cannot be built leaves the held policy in force.
  database().add({{"BROKEN", kPolicyClientGuid, kConfigSubType,
                   "<ApplicationControlConfigPolicyContract><Priority>1</Priority>"
                   "</ApplicationControlConfigPolicyContract>"}});
  // BROKEN has priority 1 and would beat the held 3 if it could be built, so T1 stays because the
  // row fails and not because of its priority.
  ASSERT_TRUE(reload({"BROKEN", "P1"}));
  EXPECT_EQ(configPolicyId(), "T1");
  EXPECT_EQ(current.qelConfigPolicy(), before);
  EXPECT_TRUE(
      log->contains("Configuration policy BROKEN is invalid, keeping the configuration "
                    "policy held"));

  // A disabled one stays too, as does the one held, with the set, when the database goes.
  ASSERT_TRUE(reload({"P1"}));
  EXPECT_EQ(configPolicyId(), "T1");
  // The database goes while P1 is still enabled. A missing file keeps the loaded set, unlike an
  // empty list of enabled policies, which clears it.
  std::filesystem::remove(root / kDatabase);
  ASSERT_TRUE(reload({"P1"}));
  EXPECT_EQ(configPolicyId(), "T1");
  EXPECT_EQ(sortedIds(), std::vector<std::string>{"P1"});
}

TEST_F(CurrentConfigTest, TheJustInTimePolicyIsAlsoAListMember) {
  database().add({
      policy("A1B2C3D4-0000-4000-8000-0000000000A1", "admin request", 2,
             "<SendActionEvent>true</SendActionEvent>"),
      policy("P2", "other", 1),
      item("DisplayAdvancedMessageContract", "M1", "<MessageType>4</MessageType>"),
  });
  // The request names both ids in lower case, while the rows have them in upper case.
  database().setJitAdminRequest("a1b2c3d4-0000-4000-8000-0000000000a1", "m1");
  ASSERT_TRUE(reload({"A1B2C3D4-0000-4000-8000-0000000000A1", "P2"}));
  const auto snapshot = current.snapshot();
  ASSERT_TRUE(snapshot->jitAdminPolicy);
  EXPECT_EQ(snapshot->jitAdminPolicy->ItemId, "A1B2C3D4-0000-4000-8000-0000000000A1");
  EXPECT_EQ(sortedIds(), (std::vector<std::string>{"P2", "A1B2C3D4-0000-4000-8000-0000000000A1"}));
  // The same object as in the sorted list, not a second contract built from the same row.
  EXPECT_EQ(snapshot->sortedApplicablePolicies.back(), snapshot->jitAdminPolicy);
  EXPECT_EQ(snapshot->jitAdminRequestPolicyId(),
            zv::Uuid::parse("A1B2C3D4-0000-4000-8000-0000000000A1"));
  EXPECT_TRUE(snapshot->sendPolicyEventForJITAdminRequest());
  ASSERT_TRUE(snapshot->jitAdminRequestAction());
  EXPECT_TRUE(snapshot->jitAdminRequestAction()->isApprovalRequestMessage());
  EXPECT_TRUE(snapshot->jitAdminActionXML->find("<MessageType>4</MessageType>") !=
              std::string::npos);

  // Without the request, the next load forgets it.
  database().run("DELETE FROM ClientItemJitAdminRequest");
  // The policy is still enabled; the request row alone is gone, and with it the just-in-time
  // policy and action.
  ASSERT_TRUE(reload({"A1B2C3D4-0000-4000-8000-0000000000A1", "P2"}));
  EXPECT_FALSE(current.snapshot()->jitAdminPolicy);
  EXPECT_FALSE(current.snapshot()->jitAdminRequestAction());
}

// The three configurations are loaded into one object in turn, so the expectations for the third
// depend on what the second left behind.
TEST_F(CurrentConfigTest, KeysTakeTheirDefaults) {
  // Writes the file and reloads it through the configurator, then returns a copy of the values,
  // which later reloads do not change.
  const auto valuesOf = [&](nlohmann::json configuration) {
    writeConfiguration(configuration);
    EXPECT_TRUE(configurator.reloadConfigData());
    return current.snapshot()->values;
  };
  // An object without members is a valid configuration, and each value below is a default.
  auto values = valuesOf(nlohmann::json::object());
  EXPECT_EQ(values.loginProcessingDelayS, 30);
  EXPECT_EQ(values.jitAdminPrivilegesOneTimeApprovalDurationSeconds, 14400);
  EXPECT_EQ(values.inventoryHashAlgorithmIds,
            std::vector<std::string>{"3BC0E8A0-CAA1-40E0-B705-C8D990C0BABF"});
  EXPECT_TRUE(values.validateServerCertificate);
  EXPECT_FALSE(values.showMenuBarIcon);
  EXPECT_FALSE(values.machineId || values.serverId || values.baseUrl || values.lastUpdated ||
               values.eventSignatureAlgorithmId);
  EXPECT_TRUE(values.allowedClientItemSignatureAlgorithmIds.empty());

  values = valuesOf({{"loginProcessingDelaySeconds", 0},
                     {"inventoryHashAlgorithmIds", nlohmann::json::array()},
                     {"jitAdminPrivilegesOneTimeApprovalDurationSeconds", 600},
                     {"validateServerCertificate", 0},
                     {"showMenuBarIcon", true},
                     {"clientItemsLastUpdated", "2024-01-31T08:15:00Z"},
                     {"eventSignatureAlgorithmId", "not a uuid"},
                     {"allowedClientItemSignatureAlgorithmIds", {"x", "y", "x"}}});
  // Zero is a value of its own and does not bring back the default of 30.
  EXPECT_EQ(values.loginProcessingDelayS, 0);
  // An empty list, unlike a zero, counts as missing: the single default algorithm takes its place.
  EXPECT_EQ(values.inventoryHashAlgorithmIds.size(), 1u);
  EXPECT_EQ(values.jitAdminPrivilegesOneTimeApprovalDurationSeconds, 600);
  // This setting is a number in the file, where 0 means false and 1 means true.
  EXPECT_FALSE(values.validateServerCertificate);
  EXPECT_TRUE(values.showMenuBarIcon);
  ASSERT_TRUE(values.lastUpdated);
  // Midnight UTC of that day is 1706659200, and 8 h 15 min adds 29700 s, so the text is read as
  // UTC and not as local time.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*values.lastUpdated), 1706688900);
  // Text that is no UUID gives none, but the file is still accepted, as its type is right.
  EXPECT_FALSE(values.eventSignatureAlgorithmId);
  // The three entries hold "x" twice, and the set keeps it once.
  EXPECT_EQ(values.allowedClientItemSignatureAlgorithmIds, (std::set<std::string>{"x", "y"}));

  // A duration removed from the file keeps the one loaded before.
  values = valuesOf({{"eventSignatureAlgorithmId", "0ec5bb3a-3a4b-4bbf-b9a7-2cb3f7a2a2f1"},
                     {"validateServerCertificate", 1}});
  EXPECT_EQ(values.jitAdminPrivilegesOneTimeApprovalDurationSeconds, 600);
  EXPECT_EQ(values.eventSignatureAlgorithmId,
            zv::Uuid::parse("0EC5BB3A-3A4B-4BBF-B9A7-2CB3F7A2A2F1"));
  EXPECT_TRUE(values.validateServerCertificate);
  current.clearAll();
  // Clearing, unlike leaving the key out, brings the default back.
  EXPECT_EQ(current.snapshot()->values.jitAdminPrivilegesOneTimeApprovalDurationSeconds, 14400);
}

// A member of the wrong type: the daemon family logs it and leaves it at its default, keeping
// the server URL and install code; the enforcement family does not take such a file at all,
// with one line naming each such member. A member the file does not have is logged once per
// process.
TEST_F(CurrentConfigTest, ABadMemberIsDefaultedByTheDaemonsAndRejectedByTheEnforcement) {
  writeConfiguration({{"baseUrl", "https://server.example.com"},
                      {"installCode", "CODE"},
                      {"validateServerCertificate", true},
                      {"showMenuBarIcon", "yes"},
                      {"memberOfALaterVersion", 1}});
  // Two members have the wrong type: a Boolean where an integer belongs, and text where a Boolean
  // belongs. The whole file is refused, so the well-formed server URL is not taken either.
  EXPECT_FALSE(configurator.reloadConfigData());
  EXPECT_FALSE(current.snapshot()->values.baseUrl);
  EXPECT_EQ(log->count("Could not serialize agent configuration file: The member "
                       "\"validateServerCertificate\" is not an integer. The member "
                       "\"showMenuBarIcon\" is not a Boolean."),
            1);
  // The daemons' own class now reads the same file from the same path.
  const zv::AgentConfiguration daemons(std::string(zv::Constants::File::agentConfiguration));
  EXPECT_EQ(daemons.baseUrl(), "https://server.example.com");
  EXPECT_EQ(daemons.installCode(), "CODE");
  // One is the default here, not a conversion of the true in the file.
  EXPECT_EQ(daemons.validateServerCertificate(), 1);
  EXPECT_FALSE(daemons.showMenuBarIcon());
  EXPECT_EQ(log->count("The member \"validateServerCertificate\" is not an integer. It is left "
                       "at its default."),
            1);
  // The file has been read by both families by now, yet the line appears once.
  EXPECT_EQ(log->count("the member \"memberOfALaterVersion\" is not one the agent knows"), 1);
}

TEST_F(CurrentConfigTest, AFileThatDoesNotReadKeepsThePreviousSet) {
  database().add({policy("P1", "kept", 0)});
  ASSERT_TRUE(reload({"P1"}));
  const auto loaded = current.snapshot();
  const auto file = root / std::string(qel::QELDefaultAgentConfigurationPath);
  // Starts from a valid configuration, so the text in place of the list is its one fault.
  auto wrongType = configurationEnabling({"P1"});
  wrongType["enabledPolicies"] = "P1";
  const struct {
    const char* name;
    std::optional<std::string> text;
    const char* line;
  } cases[] = {
      {"not JSON", "{\"enabledPolicies\": [", "Could not serialize agent configuration file: "},
      {"no object", "[1, 2]", "Could not serialize agent configuration file: "},
      {"a member of the wrong type", wrongType.dump(),
       "Could not serialize agent configuration file: The member \"enabledPolicies\" is not an "
       "array of GUIDs."},
      {"missing", std::nullopt, "Could not find configuration file at "},
  };
  for (const auto& c : cases) {
    // Three of the cases share the start of their error line, so a line left from the case before
    // could satisfy the check.
    log->clear();
    // No text stands for a file that is not there.
    if (c.text)
      testing_support::writeFile(file, *c.text);
    else
      std::filesystem::remove(file);
    EXPECT_FALSE(configurator.reloadConfigData()) << c.name;
    // Compares the pointers: a failed reload publishes no new snapshot, not even an equal one.
    EXPECT_EQ(current.snapshot(), loaded) << c.name;
    EXPECT_TRUE(log->contains(c.line)) << c.name;
  }
}

// Started on a configuration that does not read, with nothing loaded yet: the last good copy
// the core daemon keeps beside it stands in, after the one error line naming the fault. A
// copy that anyone but root could change stands in for nothing, nor does any copy in a program
// that reads no database (the user application).
TEST_F(CurrentConfigTest, AStartOnARejectedFileTakesTheLastGoodCopy) {
  database().add({policy("P1", "kept", 0)});
  const std::string path(qel::QELDefaultAgentConfigurationPath);
  const auto file = root / path;
  const auto copy = root / zv::AgentConfiguration::goodCopyFileOf(path);
  writeConfiguration(configurationEnabling({"P1"}));
  // The copy is made while the file is still good; emptying the file afterwards makes it
  // unreadable as JSON.
  std::filesystem::copy_file(file, copy);
  testing_support::writeFile(file, "");
  const struct {
    const char* name;
    mode_t copyMode;
    bool readsDatabase;
    bool taken;
  } cases[] = {
      {"root's copy", 0600, true, true},
      {"a copy others may change", 0666, true, false},
      {"a program that reads no database", 0600, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(copy.c_str(), c.copyMode);
    log->clear();
    // A new object for each case, since a set loaded before would be kept and the copy would not
    // be needed.
    qel::QELCurrentConfig fresh{{std::chrono::milliseconds(200), std::chrono::seconds(2)}};
    qel::QELConfigurator starting{path, fresh};
    starting.setReadsClientItemDatabase(c.readsDatabase);
    EXPECT_EQ(starting.reloadConfigData(), c.taken);
    EXPECT_EQ(fresh.hasPolicies(), c.taken);
    // Counts lines at error level or above. One is expected in each case, so neither taking the
    // copy nor passing it over adds an error of its own.
    std::size_t errors = 0;
    for (const auto& line : log->lines()) errors += line.level >= platform::LogLevel::Error;
    EXPECT_EQ(errors, 1u);
    EXPECT_TRUE(log->contains("Could not serialize agent configuration file: "));
    // The line about the copy must appear when the copy is taken and be absent when it is not.
    EXPECT_EQ(
        log->contains("The agent configuration " + path + " is read from its last good copy " +
                      zv::AgentConfiguration::goodCopyFileOf(path) +
                      " until the core daemon writes the file again."),
        c.taken);
  }
}

TEST_F(CurrentConfigTest, ProvisionedGroupsAreEveryGroupRowThatBuilds) {
  // G2 gives neither an account name nor a relative id and still builds, while the XML of G3
  // cannot be read, so two of the three rows count.
  database().add({item("ProvisionedUserGroupResourceContract", "G1",
                       "<AccountName>devs</AccountName><RelativeId>1001</RelativeId>"),
                  item("ProvisionedUserGroupResourceContract", "G2"),
                  {"G3", "2C8CDD57-CEAC-4321-AD63-611E2C92231D", "", "<broken"}});
  // No policy is enabled here, which shows that the groups load independently of the policy set.
  ASSERT_TRUE(reload({}));
  const auto groups = current.snapshot()->provisionedUserGroupResourceContracts;
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]->accountName, "devs");
  EXPECT_TRUE(log->contains("Loaded '2' provisioned user group resource contracts."));
  // Clears the groups without a reload. The list taken above is a copy and keeps its two entries.
  current.clearProvisionedUserGroupResourceContracts();
  EXPECT_TRUE(current.snapshot()->provisionedUserGroupResourceContracts.empty());
}

}  // namespace
