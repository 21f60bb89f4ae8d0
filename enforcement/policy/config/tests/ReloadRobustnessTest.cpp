#include <atomic>
#include <thread>

#include "enforcement/policy/config/tests/PolicySetFixture.h"
#include "testing/support/ChildProcess.h"

namespace {

class ReloadRobustnessTest : public PolicySetFixture {};

TEST_F(ReloadRobustnessTest, ADatabaseLockedByAnotherProcessKeepsTheSetLoadedBefore) {
  database().add({policy("P1", "one", 0), policy("P2", "two", 1)});
  ASSERT_TRUE(reload({"P1"}));
  const auto loaded = current.snapshot();
  {
    testing_support::ChildProcess holder({"/usr/bin/sqlite3", "-cmd", "BEGIN EXCLUSIVE;", "-cmd",
                                          "SELECT 'locked';", (root / kDatabase).string()});
    ASSERT_EQ(holder.readLine(), "locked") << holder.standardError();
    ASSERT_TRUE(reload({"P1", "P2"}));
    EXPECT_EQ(sortedIds(), std::vector<std::string>{"P1"});
    EXPECT_EQ(current.snapshot()->sortedApplicablePolicies, loaded->sortedApplicablePolicies);
    EXPECT_TRUE(log->contains("could not be read: "));
    EXPECT_TRUE(log->contains("keeping the applicable policies loaded before."));
    // The values of the new file are taken all the same.
    EXPECT_EQ(current.snapshot()->values.enabledPolicyGuids->size(), 2u);
    holder.closeStandardInput();
    ASSERT_TRUE(holder.wait().has_value());
  }
  ASSERT_TRUE(reload({"P1", "P2"}));
  EXPECT_EQ(sortedIds(), (std::vector<std::string>{"P1", "P2"}));
}

TEST_F(ReloadRobustnessTest, AMissingDatabaseEmptiesTheSetAndIsNeverCreated) {
  database().add({policy("P1", "one", 0)});
  ASSERT_TRUE(reload({"P1"}));
  ASSERT_TRUE(current.hasPolicies());
  std::filesystem::remove(root / kDatabase);
  ASSERT_TRUE(reload({"P1"}));
  EXPECT_FALSE(current.hasPolicies());
  EXPECT_FALSE(std::filesystem::exists(root / kDatabase));
  EXPECT_TRUE(log->contains("Client item database not found at path " + std::string(kDatabase) +
                            "; setting applicable policies to nothing."));
  // No path at all empties it as well.
  auto configuration = configurationEnabling({"P1"});
  configuration.erase("clientItemsDatabasePath");
  writeConfiguration(configuration);
  ASSERT_TRUE(configurator.reloadConfigData());
  EXPECT_TRUE(
      log->contains("Client item database path is null, setting applicable policies to "
                    "nothing."));
}

// A per-user program takes the file's values only, and its log says nothing of a database it
// never meant to read.
TEST_F(ReloadRobustnessTest, AProgramThatReadsNoDatabaseTakesTheValuesQuietly) {
  database().add({policy("P1", "one", 0)});
  configurator.setReadsClientItemDatabase(false);
  ASSERT_TRUE(reload({"P1"}));
  EXPECT_FALSE(current.hasPolicies());
  EXPECT_EQ(current.snapshot()->values.enabledPolicyGuids->size(), 1u);
  for (const auto& line : log->lines())
    EXPECT_LT(line.level, platform::LogLevel::Error) << line.message;
}

// One line says so, for the policies and the groups alike.
TEST_F(ReloadRobustnessTest, AFileThatIsNoDatabaseKeepsTheSetLoadedBefore) {
  database().add({policy("P1", "one", 0)});
  ASSERT_TRUE(reload({"P1"}));
  testing_support::writeFile(root / kDatabase, std::string(4096, 'x'));
  log->clear();
  ASSERT_TRUE(reload({"P1"}));
  EXPECT_EQ(sortedIds(), std::vector<std::string>{"P1"});
  EXPECT_TRUE(log->contains("keeping the applicable policies loaded before."));
  std::size_t errors = 0;
  for (const auto& line : log->lines()) errors += line.level >= platform::LogLevel::Error;
  EXPECT_EQ(errors, 1u);
}

// Two writers reload two different databases over and over while readers take snapshots: each
// snapshot is the work of one load, its values and its lists from the same file.
TEST_F(ReloadRobustnessTest, ConcurrentReloadsPublishWholeSnapshots) {
  const auto makeDatabase = [&](const std::string& logical, const std::string& tag, int count) {
    std::filesystem::create_directories((root / logical).parent_path());
    testing_support::ClientItemFixtureDatabase rows(root / logical);
    std::vector<Item> items{configPolicy("C" + tag, 1),
                            item("ProvisionedUserGroupResourceContract", "G" + tag)};
    std::vector<std::string> enabled{"C" + tag};
    for (int i = 0; i < count; ++i) {
      items.push_back(policy("P" + tag + std::to_string(i), tag, i));
      enabled.push_back("P" + tag + std::to_string(i));
    }
    rows.add(items);
    auto configuration = configurationEnabling(enabled);
    configuration["agentId"] = tag;
    return configuration;
  };
  const auto first = makeDatabase("/var/tmp/a.db", "A", 3);
  const auto second = makeDatabase("/var/tmp/b.db", "B", 5);

  std::atomic<bool> done = false;
  std::atomic<int> checked = 0;
  std::atomic<int> mixed = 0;
  auto reader = [&] {
    while (!done) {
      const auto snapshot = current.snapshot();
      const auto& tag = snapshot->values.machineId;
      if (!tag) continue;
      const size_t expected = *tag == "A" ? 3 : 5;
      bool whole = snapshot->sortedApplicablePolicies.size() == expected &&
                   snapshot->provisionedUserGroupResourceContracts.size() == 1 &&
                   snapshot->provisionedUserGroupResourceContracts[0]->ItemId == "G" + *tag;
      for (const auto& policy : snapshot->sortedApplicablePolicies)
        whole = whole && policy->Name == *tag;
      if (!whole) ++mixed;
      ++checked;
    }
  };
  auto writer = [&](const nlohmann::json& configuration, const std::string& path) {
    for (int i = 0; i < 40; ++i) current.reload(configuration, path);
  };
  std::thread readers[] = {std::thread(reader), std::thread(reader)};
  std::thread writers[] = {std::thread(writer, first, "/var/tmp/a.db"),
                           std::thread(writer, second, "/var/tmp/b.db")};
  for (auto& thread : writers) thread.join();
  done = true;
  for (auto& thread : readers) thread.join();
  EXPECT_GT(checked.load(), 0);
  EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
