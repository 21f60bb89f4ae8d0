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

// The core daemon sets a store aside and makes a new one at its path, which it fills a row at
// a time: a store that is not there, then one still being filled, keeps the set in force (one
// line each) and is never created; the set changes once the store at the path reads whole.
// No path at all, or no policy enabled, still empties it.
TEST_F(ReloadRobustnessTest, AMissingDatabaseKeepsTheSetUntilAWholeOneIsAtItsPath) {
  using contract_tests::idList;
  const std::vector<Item> whole = {
      policy("P1", "one", 0,
             idList("PositiveFileFilterIds", {"F1"}) + idList("ApplicationActionIds", {"D1"})),
      item("FileSpecificationFilterContract", "F1", "<FileSpec>tool</FileSpec>"),
      item("DenyExecuteContract", "D1")};
  database().add(whole);
  ASSERT_TRUE(reload({"P1"}));
  const auto inForce = current.snapshot();
  ASSERT_EQ(sortedIds(), std::vector<std::string>{"P1"});
  const auto errorLines = [&] {
    std::size_t errors = 0;
    for (const auto& line : log->lines()) errors += line.level >= platform::LogLevel::Error;
    return errors;
  };

  std::filesystem::remove(root / kDatabase);
  log->clear();
  ASSERT_TRUE(reload({"P1"}));
  EXPECT_TRUE(current.snapshot()->sortedApplicablePolicies == inForce->sortedApplicablePolicies);
  EXPECT_FALSE(std::filesystem::exists(root / kDatabase));
  EXPECT_TRUE(log->contains("Client item database not found at path " + std::string(kDatabase) +
                            "; keeping the applicable policies loaded before."));
  EXPECT_EQ(errorLines(), 1u);

  // The new store with the policy's row, not yet the items it names.
  testing_support::ClientItemFixtureDatabase(root / kDatabase).add({whole[0], whole[2]});
  log->clear();
  ASSERT_TRUE(reload({"P1"}));
  EXPECT_TRUE(current.snapshot()->sortedApplicablePolicies == inForce->sortedApplicablePolicies);
  EXPECT_TRUE(log->contains("cannot be used yet"));

  testing_support::ClientItemFixtureDatabase::existing(root / kDatabase).add({whole[1]});
  ASSERT_TRUE(reload({"P1"}));
  EXPECT_EQ(sortedIds(), std::vector<std::string>{"P1"});
  EXPECT_FALSE(current.snapshot()->sortedApplicablePolicies == inForce->sortedApplicablePolicies);

  ASSERT_TRUE(reload({}));
  EXPECT_FALSE(current.hasPolicies());
  EXPECT_TRUE(
      log->contains("Enabled policy guids is empty, setting applicable policies to nothing."));
  ASSERT_TRUE(reload({"P1"}));
  ASSERT_TRUE(current.hasPolicies());
  auto configuration = configurationEnabling({"P1"});
  configuration.erase("clientItemsDatabasePath");
  writeConfiguration(configuration);
  ASSERT_TRUE(configurator.reloadConfigData());
  EXPECT_FALSE(current.hasPolicies());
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

// A reload that cannot build every enabled policy with all it references takes what it built
// when it read the store the set in force came from, as the configuration's change asked; it
// keeps the set in force (the groups with it), in one line naming the database and its fault,
// when the store is another file, when a row is there but damaged, or when the store's own
// change started the reload: then the store is still being filled or put right.
TEST_F(ReloadRobustnessTest, AnIncompleteLoadKeepsTheSetInForceUnlessItsOwnStoreSaysSo) {
  using contract_tests::idList;
  using Cause = qel::QELCurrentConfig::Cause;
  const std::vector<Item> complete = {
      policy("P1", "deny", 1,
             idList("PositiveFileFilterIds", {"F1"}) + idList("ApplicationActionIds", {"D1"})),
      item("FileSpecificationFilterContract", "F1", "<FileSpec>tool</FileSpec>"),
      item("DenyExecuteContract", "D1"), item("ProvisionedUserGroupResourceContract", "G1")};
  const auto withoutFilter = std::vector<Item>{complete[0], complete[2]};
  const std::vector<Item> none;
  const auto damageFilter = "UPDATE ClientItem SET Xml = '<FileSpec' WHERE Guid = 'F1'";
  const auto dropFilter = "DELETE FROM ClientItem WHERE Guid = 'F1'";
  const auto missing = "enabled policies P1 are not there with every item they reference";
  const auto damaged = "the stored copies of client items F1 are damaged";
  enum class Store { same, another, newFileInItsPlace };
  const struct {
    const char* name;
    Store store;
    // What the store the second reload reads holds: the first store's rows changed by the SQL,
    // or the new store's rows.
    std::string sql;
    std::vector<Item> rows;
    Cause cause;
    bool kept;
    std::string line;
  } cases[] = {
      {"a new store, still empty", Store::another, "", none, Cause::configuration, true, missing},
      {"a new store without the filter", Store::another, "", withoutFilter, Cause::configuration,
       true, missing},
      {"a new file in its place", Store::newFileInItsPlace, "", withoutFilter, Cause::configuration,
       true, missing},
      {"a new store with every item", Store::another, "", complete, Cause::configuration, false,
       "Loaded 1 applicable policies."},
      {"a damaged filter", Store::same, damageFilter, none, Cause::configuration, true, damaged},
      {"no filter, read for the store's change", Store::same, dropFilter, none,
       Cause::clientItemDatabase, true, missing},
      {"no filter, read for the configuration's", Store::same, dropFilter, none,
       Cause::configuration, false, "No applicable policies were loaded."},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto first = fmt::format("/var/tmp/case{}/first.db", index);
    const auto second =
        c.store == Store::another ? fmt::format("/var/tmp/case{}/second.db", index) : first;
    ++index;
    std::filesystem::create_directories((root / first).parent_path());
    testing_support::ClientItemFixtureDatabase(root / first).add(complete);
    qel::QELCurrentConfig fresh({std::chrono::milliseconds(200), std::chrono::seconds(2)});
    const auto configuration = configurationEnabling({"P1"});
    fresh.reload(configuration, first);
    ASSERT_EQ(fresh.snapshot()->sortedApplicablePolicies.size(), 1u);
    const auto inForce = fresh.snapshot();

    if (c.store == Store::same) {
      testing_support::ClientItemFixtureDatabase::existing(root / first).run(c.sql);
    } else {
      if (c.store == Store::newFileInItsPlace) std::filesystem::remove(root / first);
      testing_support::ClientItemFixtureDatabase store(root / second);
      if (!c.rows.empty()) store.add(c.rows);
    }
    log->clear();
    fresh.reload(configuration, second, c.cause);
    const auto now = fresh.snapshot();
    EXPECT_TRUE(log->contains(c.line));
    if (c.kept) {
      EXPECT_TRUE(log->contains("; keeping the applicable policies loaded before"));
      EXPECT_TRUE(now->sortedApplicablePolicies == inForce->sortedApplicablePolicies);
      EXPECT_TRUE(now->provisionedUserGroupResourceContracts ==
                  inForce->provisionedUserGroupResourceContracts);
      ASSERT_TRUE(now->unreadableDatabase);
      EXPECT_NE(now->unreadableDatabase->find((root / second).string()), std::string::npos);
      std::size_t errors = 0;
      for (const auto& line : log->lines())
        errors += line.level >= platform::LogLevel::Error &&
                  line.message.find("Client item database at path") != std::string::npos;
      EXPECT_EQ(errors, 1u);
    } else {
      EXPECT_FALSE(now->sortedApplicablePolicies == inForce->sortedApplicablePolicies);
      EXPECT_FALSE(now->unreadableDatabase);
    }
  }
}

// The core daemon stores a changed item before it fetches the items its new version names, and
// that fetch may fail or be cut short: while an item that the policy's new version (its own row,
// or a filter's) newly references is not stored, the version in force stays, whole, with one
// line naming what it waits for, and the new version takes over once the item is there. A
// policy new to the set waits outside it, as before.
TEST_F(ReloadRobustnessTest, ANewVersionWaitingForAnItemKeepsTheVersionInForce) {
  using contract_tests::idList;
  const auto version = [](std::string name, std::string filter) {
    return policy(
        "P1", std::move(name), 0,
        idList("PositiveFileFilterIds", {filter}) + idList("ApplicationActionIds", {"D1"}));
  };
  const auto filter = [](std::string id, std::string body = "") {
    return item("FileSpecificationFilterContract", std::move(id),
                "<FileSpec>tool</FileSpec>" + body);
  };
  database().add({version("first", "F1"), filter("F1"), item("DenyExecuteContract", "D1")});
  ASSERT_TRUE(reload({"P1"}));
  const auto inForce = current.snapshot()->sortedApplicablePolicies;
  ASSERT_EQ(inForce.size(), 1u);

  database().run("DELETE FROM ClientItem WHERE Guid = 'P1'");
  database().add(
      {version("second", "F2"), policy("P2", "new", 1, idList("PositiveFileFilterIds", {"F3"}))});
  for (int reread = 0; reread < 2; ++reread) {
    log->clear();
    ASSERT_TRUE(reload({"P1", "P2"}));
    EXPECT_TRUE(current.snapshot()->sortedApplicablePolicies == inForce);
    EXPECT_EQ(log->count("Policy P1 waits for client items F2 it references, which are not stored "
                         "yet; keeping the version of it loaded before."),
              1u);
    EXPECT_FALSE(log->contains("Policy P1 is invalid"));
    EXPECT_TRUE(log->contains("Policy P2 is invalid, not adding to applicable policies"));
  }

  database().add({filter("F2")});
  log->clear();
  ASSERT_TRUE(reload({"P1", "P2"}));
  ASSERT_EQ(sortedIds(), std::vector<std::string>{"P1"});
  const auto second = current.snapshot()->sortedApplicablePolicies;
  EXPECT_EQ(second.front()->Name, "second");
  EXPECT_FALSE(log->contains("waits for client items"));

  // The filter's new version includes a filter not stored.
  database().run("DELETE FROM ClientItem WHERE Guid = 'F2'");
  database().add({filter("F2", idList("IncludeFilterIds", {"F4"}))});
  log->clear();
  ASSERT_TRUE(reload({"P1", "P2"}));
  EXPECT_TRUE(current.snapshot()->sortedApplicablePolicies == second);
  EXPECT_TRUE(log->contains("Policy P1 waits for client items F4 it references"));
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
