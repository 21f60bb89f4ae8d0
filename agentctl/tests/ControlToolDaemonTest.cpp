// The built zvagentctl against the real zvcored in a temporary root: each command's output as
// root, the client item listing's golden text, and the privileged commands as another user,
// authorized by the daemon after an administrator's name and password on the terminal.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "agentctl/tests/ControlToolFixture.h"
#include "base/config/settings/AgentConfiguration.h"
#include "base/server/catalogues/AgentPolicyType.h"
#include "base/server/catalogues/ClientItemType.h"
#include "testing/support/ClientItemFixtureDatabase.h"
#include "testing/support/CredentialFixture.h"
#include "testing/support/TempDir.h"
#include "zvcored/clientitems/ClientItemDatabase.h"
#include "zvcored/core/tests/AgentRootWithServer.h"

namespace agentctl_tests {
namespace {

namespace fs = std::filesystem;
using testing_support::CredentialFixture;
using Kind = zv::AgentPolicyType::Kind;

constexpr const char* kMay1 = "2024-05-01 13:45:07";
// The same moment as kMay1: 1714571107 seconds after the start of 1970 is 13:45:07 UTC on that
// day. The expected listings thus count on times being shown in UTC.
constexpr std::int64_t kMay1Milliseconds = 1714571107000;
// Belongs to none of the stored items, so a run of this schedule finds nothing.
constexpr const char* kUnknownSchedule = "0e0a0051-7c1d-4e2b-9a55-0000000000ff";

// One record serves both sides of the test: storeItems writes it to the database and itemLine
// builds the expected line from it, so the two cannot drift apart.
struct StoredItem {
  const char* id;
  const char* name;
  zv::ClientItemType type;
};

// One agent command, two application control policies, one scheduled job, one agent
// configuration policy, no actions, three filters and no provisioned resources; in each kind
// in the order the daemon answers them.
const std::vector<StoredItem>& storedItems() {
  // The tests pick items by index: 0 is the command, 1 and 2 the application control policies, 3
  // the job, 4 the agent configuration and 5 to 7 the filters. An item inserted in the middle
  // shifts the later ones and changes the subtotals, so the expected texts have to change with it.
  static const std::vector<StoredItem> items{
      {"0E0A0051-0000-4000-8000-000000000011", "Run a script", zv::ClientItemType::clientCommand()},
      {"0E0A0051-0000-4000-8000-000000000021", "Allow the tools",
       zv::ClientItemType::agentPolicy(Kind::ApplicationControlPolicy)},
      {"0E0A0051-0000-4000-8000-000000000022", "Deny\tcopied programs",
       zv::ClientItemType::agentPolicy(Kind::ApplicationControlPolicy)},
      {"0E0A0051-0000-4000-8000-000000000031", "Nightly inventory",
       zv::ClientItemType::agentPolicy(Kind::RemoteScheduledClientCommand)},
      {"0E0A0051-0000-4000-8000-000000000041", "Agent settings",
       zv::ClientItemType::agentPolicy(Kind::MacAgentConfiguration)},
      {"0E0A0051-0000-4000-8000-000000000051", "By path", zv::ClientItemType::fileFilter()},
      {"0E0A0051-0000-4000-8000-000000000052", "By hash", zv::ClientItemType::fileFilter()},
      {"0E0A0051-0000-4000-8000-000000000053", "By signer", zv::ClientItemType::fileFilter()},
  };
  return items;
}

// Tabs separate the three columns. A tab inside a name is kept as it is, so the line of item 2
// holds three tabs instead of two.
std::string itemLine(const StoredItem& item) {
  return fmt::format("{}\t{}\t{}", item.id, kMay1, item.name);
}

// Runs the tool against a daemon whose client item database was filled beforehand, so the listings
// can be compared with exact texts.
class ControlToolDaemonTest : public ControlToolFixture {
 protected:
  void SetUp() override {
    ControlToolFixture::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(agentDirectory / "Transfer/Ready");
    // Also writes the configuration that leads the daemon to the database, so it has to come
    // before the start.
    storeItems();
    writeTiming(R"("authorizationRefusalDelay": 0.3)");
    ASSERT_TRUE(startDaemon());
  }
  void TearDown() override { stopDaemon(); }

  void storeItems() {
    zv::RawConfig raw;
    raw.baseUrl = "https://127.0.0.1:1/Agent/";
    // The id that the agentid command is expected to print.
    raw.agentId = zv::Uuid::parse("0E0A0051-0000-4000-8000-000000000001");
    zv::AgentConfiguration configuration(raw);
    configuration.updatePlatformId(zv::Uuid::parse("0E0A0051-0000-4000-8000-000000000002"));
    // The path is asked for after both ids are set on the configuration, and it is optional, so it
    // is checked before it is used.
    ASSERT_TRUE(configuration.clientItemsDatabasePath());
    databasePath = *configuration.clientItemsDatabasePath();
    writeConfiguration(databasePath);
    // databasePath is the path written in the configuration; joined to root it gives the file's
    // place inside the temporary root, which the test needs to open it.
    const auto file = root / databasePath;
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(zv::ClientItemDatabase::create(file));
    const auto stored = testing_support::ClientItemFixtureDatabase::existing(file);
    // The rows are gathered into one transaction and become visible together at the COMMIT.
    std::string sql = "BEGIN;";
    for (const auto& item : storedItems()) {
      // A type without a policy type gets NULL as its SubTypeGuid. The id columns are filled in
      // lower case while the listing is expected to print capitals, so the tests cover that
      // conversion too. All rows carry the same time, so the expected order cannot come from the
      // dates.
      const auto& policyType = item.type.policyType();
      sql += fmt::format(
          "INSERT INTO ClientItem (Guid, ClientGuid, TypeGuid, SubTypeGuid, Xml, LastModified, "
          "Enabled) VALUES ({}, {}, {}, {}, {}, {}, 1);",
          stored.literal(zv::Uuid::parse(item.id)->lowercaseString()),
          stored.literal(item.type.id().lowercaseString()),
          stored.literal(item.type.id().lowercaseString()),
          policyType ? stored.literal(policyType->id().lowercaseString()) : "NULL",
          stored.literal(fmt::format(
              R"(<Item xmlns="http://schemas.velmora.com/dc/Agent/ClientItems/Contracts/"><ItemId>{}</ItemId><Name>{}</Name></Item>)",
              item.id, item.name)),
          kMay1Milliseconds);
    }
    stored.run(sql + "COMMIT;");
  }

  // Kept so that a test can open the same database again and add to it.
  std::string databasePath;
};

TEST_F(ControlToolDaemonTest, TheListingShowsSubtotalsThenEachKindsItems) {
  const auto& items = storedItems();
  // With no option, each kind gets a subtotal, even at zero, but a heading appears only where
  // there are items: actions and provisioned resources have none. The 4 policies are spread over
  // three headings as 2 + 1 + 1.
  const auto all = run({"listclientitems"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, fmt::format("1 agent command\n"
                                 "4 agent policies\n"
                                 "0 agent actions\n"
                                 "3 agent filters\n"
                                 "0 provisioned resources\n"
                                 "\nAgent Command:\n{}\n"
                                 "\nAgent Policy (Application Control):\n{}\n{}\n"
                                 "\nAgent Policy (Scheduled Job):\n{}\n"
                                 "\nAgent Policy (Agent Configuration):\n{}\n"
                                 "\nFilter:\n{}\n{}\n{}\n",
                                 itemLine(items[0]), itemLine(items[1]), itemLine(items[2]),
                                 itemLine(items[3]), itemLine(items[4]), itemLine(items[5]),
                                 itemLine(items[6]), itemLine(items[7])));
  // A kind's option narrows both parts of the output, the subtotals and the groups.
  const auto filters = run({"listclientitems", "-f"});
  EXPECT_EQ(filters.out, fmt::format("3 agent filters\n\nFilter:\n{}\n{}\n{}\n", itemLine(items[5]),
                                     itemLine(items[6]), itemLine(items[7])));
  // Options for kinds add up, in long or short form. With both kinds empty, only their subtotals
  // are left, and -v adds nothing to them.
  const auto actions = run({"listclientitems", "--actions", "-r", "-v"});
  EXPECT_EQ(actions.out, "0 agent actions\n0 provisioned resources\n");
}

// Both configuration kinds make one group, the application control configuration's first.
TEST_F(ControlToolDaemonTest, PoliciesOfBothConfigurationKindsAreListedTogether) {
  // The row goes in while the daemon is stopped, so the test does not write to a database in use,
  // and the restarted daemon starts from the new content.
  stopDaemon();
  const auto stored = testing_support::ClientItemFixtureDatabase::existing(root / databasePath);
  // The plain policy type fills both ClientGuid and TypeGuid through {0}; the kind that sets this
  // policy apart goes into SubTypeGuid through {1}.
  const auto type = zv::ClientItemType::agentPolicy();
  stored.run(fmt::format(
      "INSERT INTO ClientItem (Guid, ClientGuid, TypeGuid, SubTypeGuid, Xml, LastModified, "
      "Enabled) VALUES ('0e0a0051-0000-4000-8000-000000000099', {0}, {0}, {1}, {2}, {3}, 1);",
      stored.literal(type.id().lowercaseString()),
      stored.literal(
          zv::AgentPolicyType(Kind::ApplicationControlConfigPolicy).id().lowercaseString()),
      stored.literal(
          R"(<Item xmlns="http://schemas.velmora.com/dc/Agent/ClientItems/Contracts/"><ItemId>0E0A0051-0000-4000-8000-000000000099</ItemId><Name>Control settings</Name></Item>)"),
      kMay1Milliseconds));
  ASSERT_TRUE(startDaemon());
  const auto& items = storedItems();
  // The new item makes the total 5 but adds no heading. It stands before item 4 although its id
  // ends in 99 and the other's in 41, so the order within the group follows the kind and not the
  // id.
  const auto policies = run({"listclientitems", "-p"});
  EXPECT_EQ(policies.out,
            fmt::format("5 agent policies\n"
                        "\nAgent Policy (Application Control):\n{}\n{}\n"
                        "\nAgent Policy (Scheduled Job):\n{}\n"
                        "\nAgent Policy (Agent Configuration):\n"
                        "0E0A0051-0000-4000-8000-000000000099\t{}\tControl settings\n{}\n",
                        itemLine(items[1]), itemLine(items[2]), itemLine(items[3]), kMay1,
                        itemLine(items[4])));
}

// Root is asked nothing; each command's one line and status.
TEST_F(ControlToolDaemonTest, AsRootEachCommandAnswersFromTheDaemon) {
  // The cases run in order against one daemon and build on each other: diagnostics read as off,
  // are switched on, read as on and are switched off, and only then does a second "off" fail.
  const struct {
    std::vector<std::string> arguments;
    std::string out;
    int status;
  } cases[] = {
      {{"agentid"}, "0E0A0051-0000-4000-8000-000000000001\n", 0},
      {{"isregistered", "-v"}, "Registered\n", 0},
      {{"register"}, "Registration initiated.\n", 0},
      {{"server", "-i", "WXYZ-1234-ABCD"}, "Server and optional install code set.\n", 0},
      {{"sendevents"}, "Sending events\n", 0},
      // The daemon finds no such schedule and logs it; the tool's boot and log-in jobs still
      // end with success.
      {{"runschedule", kUnknownSchedule, "-r"},
       std::string("Submitted ") + kUnknownSchedule + " schedule to be run.\n",
       0},
      {{"log", "diagnostics"}, "Diagnostics: off\n", 0},
      {{"log", "diagnostics", "on"}, "Enabling diagnostic logging...\nSuccess.\n", 0},
      {{"log", "diagnostics", "status"}, "Diagnostics: on\n", 0},
      {{"log", "diagnostics", "off"}, "Disabling diagnostic logging...\nSuccess.\n", 0},
      // Already off: the daemon finds no marker to remove.
      {{"log", "diagnostics", "off"}, "Disabling diagnostic logging...\nFailed.\n", 1},
  };
  for (const auto& [arguments, out, status] : cases) {
    const auto result = run(arguments);
    const auto shown = fmt::format("{}", fmt::join(arguments, " "));
    EXPECT_EQ(result.out, out) << shown << "\n" << result.err;
    EXPECT_EQ(result.status, status) << shown << "\n" << result.err;
  }
  // The tool reported success for the unknown schedule, so the log is where the miss shows. The id
  // was passed in lower case and is logged in capitals.
  EXPECT_NE(daemonLog().find("Failed to get client item 0E0A0051-7C1D-4E2B-9A55-0000000000FF"),
            std::string::npos);
  // Saved: the tool reads it back from the configuration files.
  const auto saved = run({"dumpconfig"}).out;
  EXPECT_NE(saved.find(" installCode: WXYZ-1234-ABCD\n"), std::string::npos) << saved;
  EXPECT_TRUE(
      fs::exists(root / "/Library/Application Support/Velmora/Agent/Transfer/Ready/.sendevents"));

  const auto archive = root.path() / "exported";
  const auto exported = run({"log", "export", "-o", archive.string()});
  EXPECT_EQ(exported.status, 0) << exported.out << exported.err;
  EXPECT_NE(exported.out.find("Export completed.\n\n"), std::string::npos) << exported.out;
  // The name given with -o is "exported", but what arrives begins with "exported.logarchive" and
  // may go on after that, so the folder is searched by prefix instead of testing for one exact
  // path.
  bool delivered = false;
  for (const auto& entry : fs::directory_iterator(root.path()))
    delivered |= entry.path().filename().string().starts_with("exported.logarchive");
  EXPECT_TRUE(delivered);
  // Where the archive exists already, the daemon refuses.
  EXPECT_EQ(run({"log", "export", "-o", archive.string()}).status, 1);
}

}  // namespace
}  // namespace agentctl_tests
