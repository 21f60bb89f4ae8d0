// The built zvcored and its client item store, in a temporary system root: a rebuild killed
// (SIGKILL, by zvlocalsecurity_kill_tracer) at its steps, and a store damaged, deleted or
// replaced while the daemon runs.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "base/config/database/SqliteDatabase.h"
#include "base/config/identity/IOKitRegistry.h"
#include "base/config/util/Uuid.h"
#include "base/server/catalogues/ClientItemType.h"
#include "platform/process/CommandRunner.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/Eventually.h"
#include "testing/support/Locations.h"
#include "testing/support/SqliteTool.h"
#include "testing/support/TestRoot.h"
#include "zvcored/clientitems/ClientItemDatabase.h"
#include "zvcored/clientitems/ClientItemDatabaseRebuild.h"
#include "zvcored/core/tests/AgentRootWithServer.h"

using namespace zv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::readFile;

namespace store_process_test {

constexpr const char* kAgentDirectory = "/Library/Application Support/Velmora/Agent";
const Uuid kServiceAccount = uuidLiteral("AAAAAAAA-0000-0000-0000-00000000000A");
const Uuid kFilterType = uuidLiteral("78C51630-25B6-4222-9C4D-3441A98FC3FC");
// The applicable policy's positive filter, which the served policy names.
const Uuid kPolicyFilter = uuidLiteral("A1B2C3D4-0000-4000-8000-000000000007");

// Serves the sample file filter under the id.
void serveFilter(devserver::DevServer& server, const Uuid& filter) {
  auto xml = readFile(testing_support::sourceDirectory() /
                      "testing/clientitems/valid/FileSpecificationFilterContract.xml");
  const std::string sampleId = "0E0A0016-7C1D-4E2B-9A55-000000000016";
  xml.replace(xml.find(sampleId), sampleId.size(), filter.uuidString());
  server.clientItems().put({.itemId = filter.uuidString(),
                            .xml = xml,
                            .typeId = ClientItemType::fileFilter().id().uuidString()});
}

// Every row of every table of the store, one line each (an item's XML by its start and length,
// which tell the items apart).
std::set<std::string> rowsOf(const fs::path& store) {
  const auto text = testing_support::sqliteTool(
      store,
      "SELECT 'item', Guid, ClientGuid, TypeGuid, SubTypeGuid, ServerHash, ClientHash, "
      "substr(Xml, 1, 32), length(Xml), LastModified, Enabled FROM ClientItem; "
      "SELECT 'password', Guid, PasswordHash, Password, LastModified FROM ClientItemPassword; "
      "SELECT 'unknown', Guid, LastRequested FROM ClientItemUnknown; "
      "SELECT 'request', PolicyId, ActionId FROM ClientItemJitAdminRequest;");
  std::set<std::string> rows;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) rows.insert(line);
  return rows;
}

class ClientItemStoreProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing_support::whyCallerCheckCannotRun()) GTEST_SKIP() << *why;
    core_tests::prepareDaemonRoot(root, certificates, ZV_ZVCORED);
    core_tests::writeRootOwned(root, "/etc/velmora/log-levels", "com.velmora.zv.core debug\n");
  }

  // The daemon, started through the given command line in front of it (none by default); the
  // log and the sockets a killed daemon left go first.
  std::unique_ptr<testing_support::ChildProcess> start(std::vector<std::string> command = {}) {
    fs::remove(logFile());
    fs::remove(root / "/var/run/velmora/com.velmora.zvcore");
    fs::remove(root / "/var/run/velmora/com.velmora.zvcore.client");
    command.push_back(ZV_ZVCORED);
    return std::make_unique<testing_support::ChildProcess>(
        command, std::vector<std::string>{"ZV_ROOT=" + root.path().string()});
  }
  // A daemon killed under the tracer may take a moment to go: until then it holds the lock
  // that keeps a second one from starting.
  bool lockReleased() const {
    const auto lock = root / "/var/run/velmora/com.velmora.zvcored.lock";
    return testing_support::eventually(
        [&] {
          const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
          if (fd < 0) return true;
          const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
          ::close(fd);
          return free;
        },
        30s);
  }
  static void stop(testing_support::ChildProcess& daemon) {
    daemon.kill(SIGTERM);
    EXPECT_TRUE(daemon.wait(60s));
  }

  fs::path logFile() const { return root / "/var/log/velmora/zvcored.log"; }
  std::string logText() const { return fs::exists(logFile()) ? readFile(logFile()) : ""; }
  bool logged(std::string_view text, std::chrono::milliseconds wait = 60s) const {
    return testing_support::eventually([&] { return logText().find(text) != std::string::npos; },
                                       wait);
  }

  // A registered agent's configuration naming the store, and the members given.
  void configure(nlohmann::json configuration) {
    configuration["agentId"] = agentId;
    configuration["platformId"] = "0C0FFEE0-1111-4222-8333-444455556666";
    configuration["clientItemsDatabasePath"] = logicalStore;
    core_tests::writeRootOwned(root, std::string(kAgentDirectory) + "/agentconfiguration.json",
                               configuration.dump());
  }

  // The agent's shared secret, a client password, an id asked for, a just-in-time request and
  // `items` items of about a page each.
  void fill(const fs::path& file, int items) {
    auto database = ClientItemDatabase::create(file);
    ASSERT_TRUE(database);
    auto& store = **database;
    ASSERT_TRUE(store.addEncryptedClientPassword(*Uuid::parse(agentId), "", "SHARED-SECRET"));
    ASSERT_TRUE(store.addEncryptedClientPassword(kServiceAccount, "hash", "SERVICE-PASSWORD"));
    ASSERT_TRUE(
        store.save(ClientItemUnknown{uuidLiteral("BBBBBBBB-0000-0000-0000-00000000000B"), 5000}));
    for (int number = 1; number <= items; ++number)
      ASSERT_TRUE(store.save(ClientItem{
          .itemId = *Uuid::parse(fmt::format("CCCCCCCC-0000-0000-0000-{:012d}", number)),
          .typeId = kFilterType,
          .xml =
              fmt::format("<Item number=\"ITEM-{:04d}\">{}</Item>", number, std::string(3000, 'x')),
          .serverHash = "h",
          .clientHash = "h",
          .lastModifiedTimeAsMillisecondsSince1970 = 1000 * number}));
  }

  testing_support::TestRoot root;
  fs::path agentDirectory = root / kAgentDirectory;
  fs::path certificates = agentDirectory / "Certificates";
  const std::string logicalStore = std::string(kAgentDirectory) + "/ClientItems/KILL._CIC2.db";
  fs::path store = root / logicalStore;
  const std::string agentId = core_tests::platformAgentId();
};

// A store with a damaged page is rebuilt at start; a kill at each step of that rebuild (before
// and after each move into the store's folder, and at writes into it while the new store is
// filled) and a start after it leave the store with every row an uninterrupted rebuild carries,
// and nothing of the rebuild behind.
TEST_F(ClientItemStoreProcessTest, ARebuildKilledAtAnyStepLosesNothingItCarries) {
  const auto probe = platform::runCommand({ZV_LOCALSECURITY_KILL_TRACER, "exec", "/usr/bin/true",
                                           "1", "--", "/usr/bin/env", "/usr/bin/true"});
  if (!probe || !probe->exitedWith(0))
    GTEST_SKIP() << "ptrace is not allowed here: "
                 << (probe ? probe->standardOutput + probe->standardError : probe.error());
  ASSERT_FALSE(agentId.empty());
  // No server answers: nothing but the rebuild changes the store.
  configure({{"baseUrl", "https://127.0.0.1:9/Console"}});

  const auto damaged = root.path() / "damaged.db";
  fill(damaged, 300);
  {
    const auto text = readFile(damaged);
    std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(text.find("ITEM-0150") / 4096 * 4096));
    file << std::string(4096, 'Z');
  }
  // What a rebuild carries when nothing stops it.
  const auto reference = root.path() / "reference" / "KILL._CIC2.db";
  fs::create_directories(reference.parent_path());
  fs::copy_file(damaged, reference);
  ASSERT_TRUE(ClientItemDatabaseRebuild::rebuild(reference, {}));
  const auto carried = rowsOf(reference);
  ASSERT_GT(carried.size(), 290u);

  struct Point {
    std::string point;
    int n;
  };
  std::vector<Point> points;
  for (int n = 1; n <= 4; ++n) {
    points.push_back({"rename", n});
    points.push_back({"renamed", n});
  }
  // The rebuild of this store writes a little over 300 times into the folder.
  for (const int n :
       {1, 2, 3, 4, 5, 6, 8, 10, 15, 20, 30, 40, 60, 80, 100, 130, 160, 190, 220, 250, 280, 300})
    points.push_back({"write", n});

  int kills = 0;
  int losses = 0;
  const auto folder = store.parent_path();
  for (const auto& [point, n] : points) {
    SCOPED_TRACE(fmt::format("{} {}", point, n));
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::copy_file(damaged, store);
    ::chmod(store.c_str(), 0600);
    {
      auto traced =
          start({ZV_LOCALSECURITY_KILL_TRACER, point, folder.string(), std::to_string(n), "--"});
      if (!traced->wait(20s)) traced->kill(SIGKILL);
      const auto said = traced->readLine(1s).value_or("");
      if (said.starts_with("killed: ")) {
        ++kills;
      } else {
        ADD_FAILURE() << "not killed at this point: " << said << "\n" << logText();
      }
    }
    ASSERT_TRUE(lockReleased());
    auto daemon = start();
    ASSERT_TRUE(logged("Client item manager started.")) << logText();
    stop(*daemon);

    const auto rows = rowsOf(store);
    std::size_t lost = 0;
    for (const auto& row : carried) lost += rows.contains(row) ? 0 : 1;
    if (lost > 0) ++losses;
    EXPECT_EQ(lost, 0u) << "rows lost\n" << logText();
    for (const auto& left :
         {ClientItemDatabaseRebuild::markerOf(store), ClientItemDatabaseRebuild::temporaryOf(store),
          fs::path(store.string() + "-journal")})
      EXPECT_FALSE(fs::exists(left)) << left;
  }
  std::cout << "[ figures  ] rebuild killed " << kills << " times, rows lost after " << losses
            << " of them\n";
  EXPECT_EQ(kills, static_cast<int>(points.size()));
  EXPECT_EQ(losses, 0);
}

}  // namespace store_process_test

namespace store_process_test {

// A store damaged in place, deleted, or with a folder put in its place while the daemon runs is
// rebuilt then, without a restart: from the set-aside file when damaged in place, from the
// connection still open when its file is gone. The server's policy is in force again after the
// synchronisation that follows, and a client password stays wherever its page could be read.
TEST_F(ClientItemStoreProcessTest, AStoreDamagedOrGoneWhileInUseIsRebuiltThen) {
  core_tests::writeRootOwned(
      root, "/etc/velmora/timing.json",
      R"({"clientItemDatabaseWatchPause": 0.1, "clientItemPolicyInterval": 1})");
  auto server = core_tests::serveAgentRoot(root, agentDirectory, ZV_XMLSECTOOL,
                                           {{"installCode", "PROCESS-TEST-CODE"}});
  ASSERT_TRUE(server);
  auto daemon = start();
  ASSERT_TRUE(logged("Registration processed applicable policies.")) << logText();
  const auto configuration = [&] {
    return nlohmann::json::parse(readFile(agentDirectory / "agentconfiguration.json"));
  };
  const auto file = root / configuration().value("clientItemsDatabasePath", "");
  const auto policy = core_tests::kApplicablePolicyId.lowercaseString();
  // The server's copy of the policy is stored (its hash with it), and the policy is in force.
  const auto policyInForce = [&] {
    if (!fs::is_regular_file(fs::symlink_status(file))) return false;
    auto database = SqliteDatabase::open(file, SqliteDatabase::Mode::readOnly, 5s);
    if (!database) return false;
    auto hashed = (*database)->integerValue(
        "SELECT COUNT(*) FROM ClientItem WHERE Guid = ? AND ClientHash IS NOT NULL", {policy});
    const auto enabled = configuration().value("enabledPolicies", nlohmann::json::array());
    return hashed && *hashed == 1 &&
           std::ranges::count(enabled,
                              nlohmann::json(core_tests::kApplicablePolicyId.uuidString())) == 1;
  };
  ASSERT_TRUE(testing_support::eventually(policyInForce, 60s)) << logText();
  {
    auto database = ClientItemDatabase::create(file);
    ASSERT_TRUE(database);
    ASSERT_TRUE(
        (*database)->addEncryptedClientPassword(kServiceAccount, "hash", "SERVICE-PASSWORD"));
  }
  const auto overwrite = [&](off_t offset, std::size_t length) {
    std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
    bytes.seekp(offset);
    bytes << std::string(length, 'Z');
  };
  const auto policyPage = [&] {
    return static_cast<off_t>(readFile(file).find("ApplicationControlPolicyContract") / 4096 *
                              4096);
  };
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string line;
    bool passwordKept;
  };
  const std::vector<Case> cases{
      {"garbage header", [&] { overwrite(0, 100); },
       "was damaged while in use; it was set aside as", false},
      {"a damaged page", [&] { overwrite(policyPage(), 4096); },
       "was damaged while in use; it was set aside as", true},
      {"deleted", [&] { fs::remove(file); },
       "was deleted or replaced while in use; its pages were copied out through the connection "
       "still open into",
       true},
      {"a folder in its place",
       [&] {
         fs::remove(file);
         fs::create_directory(file);
       },
       "was deleted or replaced while in use; its pages were copied out", true},
      {"cut short", [&] { fs::resize_file(file, 4096); },
       "was damaged while in use; it was set aside as", false},
  };
  std::chrono::milliseconds slowest{0};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const auto count = [&] {
      const auto text = logText();
      std::size_t found = 0;
      for (auto at = text.find(test.line); at != std::string::npos;
           at = text.find(test.line, at + 1))
        ++found;
      return found;
    };
    const auto before = count();
    const auto damaged = std::chrono::steady_clock::now();
    test.damage();
    ASSERT_TRUE(testing_support::eventually([&] { return count() > before; }, 30s)) << logText();
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - damaged));
    EXPECT_TRUE(testing_support::eventually(policyInForce, 60s)) << logText();
    auto database = ClientItemDatabase::create(file);
    ASSERT_TRUE(database) << database.error().description();
    EXPECT_EQ((*database)->encryptedClientPassword(kServiceAccount).value_or(std::nullopt) ==
                  "SERVICE-PASSWORD",
              test.passwordKept);
    if (!test.passwordKept) {
      ASSERT_TRUE(
          (*database)->addEncryptedClientPassword(kServiceAccount, "hash", "SERVICE-PASSWORD"));
    }
  }
  std::cout << "[ figures  ] a store damaged or gone while in use was rebuilt within "
            << slowest.count() << " ms\n";
  stop(*daemon);
}

}  // namespace store_process_test

namespace store_process_test {

// A configuration that does not read, with no good copy to put back, is written again from
// the defaults at start, the rejected file kept beside it under a second name first: a kill at
// any of the moves into the agent folder (the defaults make no good copy, so there are two)
// leaves a configuration at the path, never none, which the next start would take for a first
// installation to migrate.
TEST_F(ClientItemStoreProcessTest, AKillWhileARejectedConfigurationIsReplacedLeavesOneInPlace) {
  const auto probe = platform::runCommand({ZV_LOCALSECURITY_KILL_TRACER, "exec", "/usr/bin/true",
                                           "1", "--", "/usr/bin/env", "/usr/bin/true"});
  if (!probe || !probe->exitedWith(0))
    GTEST_SKIP() << "ptrace is not allowed here: "
                 << (probe ? probe->standardOutput + probe->standardError : probe.error());
  const auto file = agentDirectory / "agentconfiguration.json";
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    for (const auto& entry : fs::directory_iterator(agentDirectory))
      if (entry.path().filename().string().starts_with("agentconfiguration")) fs::remove(entry);
    core_tests::writeRootOwned(root, std::string(kAgentDirectory) + "/agentconfiguration.json",
                               "{\"baseUrl\": ");
    {
      auto traced = start({ZV_LOCALSECURITY_KILL_TRACER, "renamed", agentDirectory.string(),
                           std::to_string(n), "--"});
      if (!traced->wait(20s)) traced->kill(SIGKILL);
      EXPECT_TRUE(traced->readLine(1s).value_or("").starts_with("killed: ")) << logText();
    }
    EXPECT_TRUE(fs::exists(fs::symlink_status(file))) << "no configuration left";
    ASSERT_TRUE(lockReleased());
    auto daemon = start();
    ASSERT_TRUE(logged("Client item manager started.")) << logText();
    stop(*daemon);
    EXPECT_EQ(logText().find("Attempting to perform configuration migration"), std::string::npos);
  }
}

}  // namespace store_process_test

namespace store_process_test {

// A configuration lost (deleted, with neither the installer's file nor the legacy settings to
// migrate from) is put back at start from its last good copy, with one line; a migration is no
// longer let write its defaults over both. Where file and copy are both damaged the daemon runs
// on its defaults, says in one line that the agent must be registered again, and leaves the
// copy as it is. A kill while the file is put back leaves the copy to put it back again.
TEST_F(ClientItemStoreProcessTest, ALostConfigurationIsPutBackFromItsLastGoodCopyAtStart) {
  const auto file = agentDirectory / "agentconfiguration.json";
  const auto copy = agentDirectory / "agentconfiguration.lastgood.json";
  const auto reset = [&](const std::string& copyText) {
    for (const auto& entry : fs::directory_iterator(agentDirectory))
      if (entry.path().filename().string().starts_with("agentconfiguration")) fs::remove_all(entry);
    // No server answers: nothing but the start writes the configuration.
    configure({{"baseUrl", "https://127.0.0.1:9/Console"}});
    const auto saved = readFile(file);
    testing_support::writeFile(copy, copyText.empty() ? saved : copyText);
    ::chmod(copy.c_str(), 0600);
    return saved;
  };
  const auto run = [&](std::vector<std::string> command = {}) {
    auto daemon = start(std::move(command));
    EXPECT_TRUE(logged("Client item manager started.")) << logText();
    stop(*daemon);
  };
  {
    SCOPED_TRACE("deleted");
    const auto saved = reset("");
    fs::remove(file);
    run();
    EXPECT_EQ(nlohmann::json::parse(readFile(file)).value("baseUrl", ""),
              "https://127.0.0.1:9/Console");
    EXPECT_EQ(readFile(copy), saved);
    EXPECT_TRUE(
        logged("agentconfiguration.json is missing; it was put back from its last good copy"))
        << logText();
    EXPECT_EQ(logText().find("Configuration migration found neither"), std::string::npos);
  }
  {
    SCOPED_TRACE("both damaged");
    reset("{\"baseUrl\": ");
    testing_support::writeFile(file, "{");
    run();
    EXPECT_TRUE(logged("and its last good copy cannot be used (")) << logText();
    EXPECT_TRUE(
        logged("the agent runs on its defaults, without a server, and must be registered "
               "again."));
    EXPECT_EQ(readFile(copy), "{\"baseUrl\": ");
  }
  const auto probe = platform::runCommand({ZV_LOCALSECURITY_KILL_TRACER, "exec", "/usr/bin/true",
                                           "1", "--", "/usr/bin/env", "/usr/bin/true"});
  if (!probe || !probe->exitedWith(0))
    GTEST_SKIP() << "ptrace is not allowed here, so no kill while the file is put back: "
                 << (probe ? probe->standardOutput + probe->standardError : probe.error());
  for (const auto* point : {"rename", "renamed"}) {
    SCOPED_TRACE(point);
    const auto saved = reset("");
    fs::remove(file);
    {
      auto traced =
          start({ZV_LOCALSECURITY_KILL_TRACER, point, agentDirectory.string(), "1", "--"});
      if (!traced->wait(20s)) traced->kill(SIGKILL);
      EXPECT_TRUE(traced->readLine(1s).value_or("").starts_with("killed: ")) << logText();
    }
    ASSERT_TRUE(lockReleased());
    run();
    EXPECT_EQ(readFile(file), saved);
    EXPECT_EQ(readFile(copy), saved);
  }
}

}  // namespace store_process_test

namespace store_process_test {

// A registration answered with another platform id than the configured one (the server forgot
// the agent and gives it a new instance) switches the daemon to a new, empty store. The policy
// cycle that fetches what the server's policies name runs as soon as the registration has
// stored them, not at the next regular cycle (an hour away here).
TEST_F(ClientItemStoreProcessTest, ANewStoreAfterRegisteringAgainIsFilledAtOnce) {
  core_tests::writeRootOwned(root, "/etc/velmora/timing.json",
                             R"({"clientItemPolicyInterval": 3600})");
  auto server = core_tests::serveAgentRoot(root, agentDirectory, ZV_XMLSECTOOL, {});
  ASSERT_TRUE(server);
  const auto filter = kPolicyFilter;
  serveFilter(*server, filter);
  configure({{"baseUrl", server->baseUrl()}});
  const auto configuration = [&] {
    return nlohmann::json::parse(readFile(agentDirectory / "agentconfiguration.json"));
  };

  auto daemon = start();
  ASSERT_TRUE(logged("Registration processed applicable policies.")) << logText();
  const auto newStore = root / configuration().value("clientItemsDatabasePath", "");
  EXPECT_NE(newStore, store);
  EXPECT_TRUE(logged("ClientItemsDb changed from: " + store.string()));
  const auto filled = [&] {
    auto database = SqliteDatabase::open(newStore, SqliteDatabase::Mode::readOnly, 5s);
    if (!database) return false;
    auto stored = (*database)->integerValue("SELECT COUNT(*) FROM ClientItem WHERE Guid = ?",
                                            {filter.lowercaseString()});
    const auto enabled = configuration().value("enabledPolicies", nlohmann::json::array());
    return stored && *stored == 1 &&
           std::ranges::count(enabled,
                              nlohmann::json(core_tests::kApplicablePolicyId.uuidString())) == 1;
  };
  EXPECT_TRUE(testing_support::eventually(filled, 60s)) << logText();
  stop(*daemon);
}

// A policy that only a registration's reply makes applicable (the server applied it while the
// daemon was stopped) is in force as a synchronisation would put it: the policy cycle runs
// right after the registration's pass, and the configuration names it, though the cycle's next
// regular run is an hour away here (a week after processed policies).
TEST_F(ClientItemStoreProcessTest, APolicyARegistrationAddsIsInForceAtOnce) {
  core_tests::writeRootOwned(root, "/etc/velmora/timing.json",
                             R"({"clientItemPolicyInterval": 3600})");
  auto server = core_tests::serveAgentRoot(root, agentDirectory, ZV_XMLSECTOOL,
                                           {{"installCode", "PROCESS-TEST-CODE"}});
  ASSERT_TRUE(server);
  const auto enabled = [&](const Uuid& policy) {
    const auto policies =
        nlohmann::json::parse(readFile(agentDirectory / "agentconfiguration.json"))
            .value("enabledPolicies", nlohmann::json::array());
    return std::ranges::count(policies, nlohmann::json(policy.uuidString())) == 1;
  };
  auto daemon = start();
  ASSERT_TRUE(
      testing_support::eventually([&] { return enabled(core_tests::kApplicablePolicyId); }, 60s))
      << logText();
  stop(*daemon);

  const auto added = uuidLiteral("0E0A0096-7C1D-4E2B-9A55-000000000096");
  auto xml = readFile(testing_support::sourceDirectory() /
                      "testing/clientitems/valid/ApplicationControlPolicyContract.xml");
  const auto sampleId = core_tests::kApplicablePolicyId.uuidString();
  xml.replace(xml.find(sampleId), sampleId.size(), added.uuidString());
  server->clientItems().put({.itemId = added.uuidString(),
                             .xml = xml,
                             .typeId = ClientItemType::agentPolicy().id().uuidString(),
                             .subtypeId = "3B307399-B6EE-4605-9C2C-00E107293AC7",
                             .applicable = true});
  daemon = start();
  ASSERT_TRUE(logged("On registration, 1 applicable policies are up-to-date, 1 added"))
      << logText();
  EXPECT_TRUE(testing_support::eventually([&] { return enabled(added); }, 30s)) << logText();
  stop(*daemon);
}

// A stop between a registration's pass, which stores which policies are in force, and the policy
// cycle, which lists them in the configuration the enforcement family follows, leaves the two
// apart; the registration after the next start finds nothing changed. That start runs the
// cycle at once (its regular run is an hour away here), whichever way they differ.
TEST_F(ClientItemStoreProcessTest, AStartWhoseStoreAndConfigurationDifferRunsTheCycleAtOnce) {
  core_tests::writeRootOwned(root, "/etc/velmora/timing.json",
                             R"({"clientItemPolicyInterval": 3600})");
  auto server = core_tests::serveAgentRoot(root, agentDirectory, ZV_XMLSECTOOL,
                                           {{"installCode", "PROCESS-TEST-CODE"}});
  ASSERT_TRUE(server);
  const auto file = agentDirectory / "agentconfiguration.json";
  const auto listed = [&] {
    return nlohmann::json::parse(readFile(file)).value("enabledPolicies", nlohmann::json::array());
  };
  const nlohmann::json inForce = {core_tests::kApplicablePolicyId.uuidString()};
  auto daemon = start();
  ASSERT_TRUE(testing_support::eventually([&] { return listed() == inForce; }, 60s)) << logText();
  stop(*daemon);

  struct Case {
    std::string what;
    nlohmann::json listedAtStart;
  };
  const std::vector<Case> cases = {
      {"the store enables a policy the configuration leaves out", nlohmann::json::array()},
      {"the configuration names a policy the store does not hold",
       {core_tests::kApplicablePolicyId.uuidString(), "0E0A0096-7C1D-4E2B-9A55-000000000096"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto configuration = nlohmann::json::parse(readFile(file));
    configuration["enabledPolicies"] = c.listedAtStart;
    core_tests::writeRootOwned(root, std::string(kAgentDirectory) + "/agentconfiguration.json",
                               configuration.dump());
    daemon = start();
    EXPECT_TRUE(
        logged("On registration, 1 applicable policies are up-to-date, 0 added, 0 "
               "updated, 0 removed."))
        << logText();
    EXPECT_TRUE(testing_support::eventually([&] { return listed() == inForce; }, 30s))
        << listed().dump() << "\n"
        << logText();
    stop(*daemon);
  }
}

}  // namespace store_process_test

namespace store_process_test {

// The daemon with the policy cycle an hour away, serving the applicable policy and the filter it
// names, which the enforcement family needs to build the policy.
class DamagedRowTest : public ClientItemStoreProcessTest {
 protected:
  const Uuid filter = kPolicyFilter;
  std::unique_ptr<devserver::DevServer> server;
  fs::path file;

  // Every item's id and XML; nothing while the daemon holds the file.
  static std::string storedXml(const fs::path& file) {
    try {
      return testing_support::sqliteTool(file, "SELECT Guid, Xml FROM ClientItem ORDER BY Guid");
    } catch (const std::exception&) {
      return std::string();
    }
  }

  // The daemon once it has stored the filter; nothing, with the test failed, before that.
  std::unique_ptr<testing_support::ChildProcess> startFilled() {
    core_tests::writeRootOwned(root, "/etc/velmora/timing.json",
                               R"({"clientItemPolicyInterval": 3600})");
    server = core_tests::serveAgentRoot(root, agentDirectory, ZV_XMLSECTOOL, {});
    if (!server) {
      ADD_FAILURE() << "no development server";
      return nullptr;
    }
    serveFilter(*server, filter);
    auto daemon = start();
    if (!logged("Registration processed applicable policies.")) {
      ADD_FAILURE() << logText();
      return nullptr;
    }
    file = root / nlohmann::json::parse(readFile(agentDirectory / "agentconfiguration.json"))
                      .value("clientItemsDatabasePath", "");
    if (!testing_support::eventually(
            [&] { return storedXml(file).find(filter.lowercaseString()) != std::string::npos; },
            60s)) {
      ADD_FAILURE() << logText();
      return nullptr;
    }
    return daemon;
  }
};

// Rows damaged in place while the daemon was stopped (bytes changed inside the file, which still
// passes its integrity check): the policy and the filter it names, which the enforcement family
// needs to build the policy, are fetched again at the registration that follows the start, the
// first exchange with the server, not at the next policy cycle (an hour away here).
TEST_F(DamagedRowTest, RowsDamagedInPlaceAreFetchedAgainAtTheFirstExchangeAfterStart) {
  auto daemon = startFilled();
  ASSERT_TRUE(daemon);
  stop(*daemon);
  const auto served = storedXml(file);

  auto bytes = readFile(file);
  for (const std::string name :
       {"ApplicationControlPolicyContract", "FileSpecificationFilterContract"}) {
    auto damaged = name;
    damaged[damaged.size() - 3] = 'z';
    for (auto at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1))
      bytes.replace(at, name.size(), damaged);
  }
  testing_support::writeFile(file, bytes);
  ::chmod(file.c_str(), 0600);
  ASSERT_EQ(testing_support::sqliteTool(file, "PRAGMA integrity_check"), "ok\n");
  ASSERT_NE(storedXml(file), served);

  daemon = start();
  EXPECT_TRUE(testing_support::eventually([&] { return storedXml(file) == served; }, 30s))
      << logText();
  for (const auto& id : {core_tests::kApplicablePolicyId, filter})
    EXPECT_TRUE(logged("The damaged copy of client item " + id.uuidString() +
                       " was replaced by the server's."))
        << logText();
  stop(*daemon);
}

}  // namespace store_process_test

namespace store_process_test {

// A filter row damaged in place while the daemon runs (bytes changed inside the file, which
// still passes its integrity check, no writer's mark on it): the change to the file is what
// makes the daemon look at its rows, and the row is fetched again then, not at the next policy
// cycle (an hour away here), so that a restarted enforcement family finds the policy whole.
TEST_F(DamagedRowTest, ARowDamagedInPlaceWhileRunningIsFetchedAgainAtOnce) {
  auto daemon = startFilled();
  ASSERT_TRUE(daemon);
  // The cycle that fetched it has ended: nothing writes to the store now.
  ASSERT_TRUE(logged("were cleared from the ClientItemJitAdminRequest table.")) << logText();
  const auto served = storedXml(file);
  ASSERT_NE(served.find(filter.lowercaseString()), std::string::npos);

  {
    const std::string name = "FileSpecificationFilterContract";
    const auto bytes = readFile(file);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (auto at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1))
      ASSERT_EQ(::pwrite(fd, "z", 1, static_cast<off_t>(at + name.size() - 3)), 1);
    ::close(fd);
  }
  ASSERT_EQ(testing_support::sqliteTool(file, "PRAGMA integrity_check"), "ok\n");
  ASSERT_NE(storedXml(file), served);

  EXPECT_TRUE(testing_support::eventually([&] { return storedXml(file) == served; }, 15s))
      << logText();
  EXPECT_TRUE(logged(
      "The damaged copy of client item " + filter.uuidString() + " was replaced by the server's.",
      1s))
      << logText();
  stop(*daemon);
}

}  // namespace store_process_test

namespace store_process_test {

// A store the daemon may not open (mode 000, to a root without the capability to override file
// modes) is set aside and rebuilt at start, as a damaged one is, and keeps every row.
TEST_F(ClientItemStoreProcessTest, AStoreTheDaemonMayNotOpenIsSetAsideAndRebuiltAtStart) {
  const std::vector<std::string> withoutOverride{
      "/usr/bin/setpriv", "--inh-caps=-dac_override,-dac_read_search",
      "--bounding-set=-dac_override,-dac_read_search", "--"};
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to drop the capability to override modes";
  // No server answers: nothing but the rebuild changes the store.
  configure({{"baseUrl", "https://127.0.0.1:9/Console"}});
  fill(store, 3);
  // What a rebuild of the readable file carries.
  const auto reference = root.path() / "reference" / "KILL._CIC2.db";
  fs::create_directories(reference.parent_path());
  fs::copy_file(store, reference);
  ASSERT_TRUE(ClientItemDatabaseRebuild::rebuild(reference, {}));
  const auto carried = rowsOf(reference);
  ::chmod(store.c_str(), 0);
  auto probe = withoutOverride;
  probe.push_back("/usr/bin/cat");
  probe.push_back(store.string());
  const auto refused = platform::runCommand(probe);
  if (!refused || refused->exitedWith(0))
    GTEST_SKIP() << "file modes cannot be made to bind root here: "
                 << (refused ? "the store was read all the same" : refused.error());

  auto daemon = start(withoutOverride);
  ASSERT_TRUE(logged("Client item manager started.")) << logText();
  EXPECT_TRUE(logged("could not be read; it was set aside as")) << logText();
  stop(*daemon);
  struct stat status {};
  ASSERT_EQ(::stat(store.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  const auto rows = rowsOf(store);
  for (const auto& row : carried) EXPECT_TRUE(rows.contains(row)) << row;
}

}  // namespace store_process_test
