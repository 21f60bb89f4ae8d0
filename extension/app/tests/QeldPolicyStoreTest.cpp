// qeld, the built program, deciding scripted launches from a client item database and an agent
// configuration that the test changes as the core daemon would: a new store named after a
// registration and filled a row at a time, a row damaged in place and put right, a
// configuration gone or unreadable at qeld's start. The program denied stays denied wherever
// qeld had a set to keep, and a launch is always answered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "base/config/settings/AgentConfiguration.h"
#include "enforcement/policy/config/tests/PolicySetFixture.h"
#include "extension/app/tests/QeldChild.h"
#include "testing/support/Eventually.h"
#include "testing/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using contract_tests::idList;
using qeld_testing::QeldChild;

constexpr std::string_view kReloaded = "Finished reloading agent configuration JSON data.";

class QeldPolicyStoreTest : public PolicySetFixture {
 protected:
  void SetUp() override {
    if (auto why = testing_support::whyCallerCheckCannotRun()) GTEST_SKIP() << *why;
    for (const auto* name : {"one", "two"}) {
      const auto file = root / "opt/apps" / name;
      testing_support::writeFile(file, "#!/bin/sh\n");
      ::chmod(file.c_str(), 0755);
    }
  }
  void TearDown() override {
    qeld.reset();
    if (script >= 0) ::close(script);
  }

  // The policy P1 denying the program of that name, with its filter and action.
  static std::vector<Item> denying(const std::string& program) {
    const auto filter = "F-" + program;
    return {
        policy("P1", "deny " + program, 1,
               idList("PositiveFileFilterIds", {filter}) + idList("ApplicationActionIds", {"D1"}) +
                   "<AppliesToAllProcesses>true</AppliesToAllProcesses>"),
        item("FileSpecificationFilterContract", filter, "<FileSpec>" + program + "</FileSpec>"),
        item("DenyExecuteContract", "D1")};
  }

  // qeld reading launches from a FIFO, its log started afresh.
  void startQeld(std::vector<std::string> prefix = {}) {
    qeld.reset();
    if (script >= 0) ::close(script);
    const auto fifo = root / "var/tmp/launches";
    std::filesystem::create_directories(fifo.parent_path());
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    script = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(script, 0);
    std::filesystem::remove(root / "var/log/velmora/qeld.log");
    qeld = std::make_unique<QeldChild>(
        root.path(),
        QeldChild::Settings{
            .timing = R"({"eventSourceNotPermittedPause": 0.3, "watchdogInterval": 3600,)"
                      R"( "fileWatcherEventPause": 0.2, "clientItemDatabaseWatchPause": 0.1,)"
                      R"( "clientItemDatabaseWatchRetryInterval": 0.2})",
            .script = fifo,
            .prefix = std::move(prefix)});
    ASSERT_TRUE(qeld->started());
  }

  // qeld's answer to a launch of the program ("allowed", "denied"), with a pid of its own.
  std::optional<std::string> launch(const std::string& name) {
    return qeld->scriptedAnswer(script, root / "opt/apps" / name, ++lastPid);
  }

  // Launches the program until qeld gives the answer.
  bool answersInTime(const std::string& name, const std::string& expected) {
    return testing_support::eventually([&] { return launch(name) == expected; }, 30s);
  }

  std::size_t count(std::string_view text) const {
    const auto log = qeld->log();
    std::size_t found = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
    return found;
  }

  // Rewrites the configuration as it stands, as the core daemon's every save does.
  void saveConfigurationAgain(const nlohmann::json& configuration) {
    const auto reloads = count(kReloaded);
    writeConfiguration(configuration);
    ASSERT_TRUE(testing_support::eventually([&] { return count(kReloaded) > reloads; }, 30s));
  }

  // Bytes of the file overwritten where the text first stands, as damage on the disk would.
  void overwrite(const std::filesystem::path& file, std::string_view text) {
    const auto bytes = testing_support::readFile(file);
    const auto at = bytes.find(text);
    ASSERT_NE(at, std::string::npos);
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(at));
    out << std::string(text.size(), 'Z');
  }

  std::unique_ptr<QeldChild> qeld;
  int script = -1;
  int lastPid = 7000;
};

// Registering again names a new, empty store, which the core daemon fills a row at a time after
// the configuration named it: qeld keeps deciding with the set it had, saying why in one line,
// and takes the new store's set once it holds every item, without another configuration.
TEST_F(QeldPolicyStoreTest, ANewEmptyStoreKeepsTheSetInForceUntilItIsFilled) {
  database().add(denying("one"));
  writeConfiguration(configurationEnabling({"P1"}));
  startQeld();
  ASSERT_EQ(launch("one"), "denied");

  const std::string newStore =
      "/Library/Application Support/Velmora/Agent/ClientItems/registered-again._CIC2.db";
  testing_support::ClientItemFixtureDatabase filled(root / newStore);
  auto configuration = configurationEnabling({"P1"});
  configuration["clientItemsDatabasePath"] = newStore;
  configuration["platformId"] = "B0000000-0000-4000-8000-000000000003";
  saveConfigurationAgain(configuration);
  EXPECT_EQ(launch("one"), "denied") << qeld->log();
  EXPECT_TRUE(
      qeld->logged("registered-again._CIC2.db cannot be used yet: enabled policies P1 "
                   "are not there with every item they reference; keeping the "
                   "applicable policies loaded before, from "))
      << qeld->log();

  // In the new store the policy denies the other program.
  const auto rows = denying("two");
  for (std::size_t row = 0; row + 1 < rows.size(); ++row) {
    filled.add({rows[row]});
    EXPECT_EQ(launch("one"), "denied") << "with " << row + 1 << " rows\n" << qeld->log();
  }
  filled.add({rows.back()});
  EXPECT_TRUE(answersInTime("two", "denied")) << qeld->log();
  EXPECT_EQ(launch("one"), "allowed");
}

// A row damaged in place, in a file that still reads as a database, leaves qeld deciding with
// the set it had when the configuration or the store's own change has it read again; the row
// put right, as the core daemon does by fetching the item again, is read as it is written.
// Started on the damaged row, qeld has no set to keep: the program runs until the row is put
// right.
TEST_F(QeldPolicyStoreTest, ADamagedRowKeepsTheSetInForceUntilItIsPutRight) {
  const auto rows = denying("one");
  database().add(rows);
  const auto configuration = configurationEnabling({"P1"});
  writeConfiguration(configuration);
  startQeld();
  ASSERT_EQ(launch("one"), "denied");
  const auto store = root / kDatabase;
  const auto putRight = [&] {
    database().run("UPDATE ClientItem SET Xml = " +
                   testing_support::ClientItemFixtureDatabase::literal(rows[1].xml) +
                   " WHERE Guid = 'F-one'");
  };

  overwrite(store, "FileSpecificationFilterContract");
  saveConfigurationAgain(configuration);
  EXPECT_EQ(launch("one"), "denied") << qeld->log();
  EXPECT_TRUE(qeld->logged("the stored copies of client items F-ONE are damaged"));
  putRight();
  saveConfigurationAgain(configuration);
  EXPECT_EQ(launch("one"), "denied") << qeld->log();

  qeld.reset();
  overwrite(store, "FileSpecificationFilterContract");
  startQeld();
  EXPECT_EQ(launch("one"), "allowed");
  putRight();
  EXPECT_TRUE(answersInTime("one", "denied")) << qeld->log();
  EXPECT_TRUE(qeld->logged("Client item database changed, reloading."));
}

// With the configuration gone at qeld's start and its last good copy root's alone, qeld reads
// the copy, in a line naming it, and denies what the copy's policies deny; a copy another user
// could have written, or a link, is not read, and one line says launches are decided without
// policies.
TEST_F(QeldPolicyStoreTest, AMissingConfigurationIsReadFromItsLastGoodCopyAtTheStart) {
  database().add(denying("one"));
  const auto configurationFile = root / std::string(qel::QELDefaultAgentConfigurationPath);
  const auto copy = root / zv::AgentConfiguration::goodCopyFileOf(
                               std::string(qel::QELDefaultAgentConfigurationPath));
  const auto elsewhere = root / "var/tmp/configuration.json";
  std::filesystem::create_directories(copy.parent_path());
  std::filesystem::create_directories(elsewhere.parent_path());
  const auto text = configurationEnabling({"P1"}).dump();
  const struct {
    const char* name;
    std::function<void()> makeCopy;
    std::string answer;
    std::string line;
  } cases[] = {
      {"root's alone",
       [&] {
         testing_support::writeFile(copy, text);
         ::chmod(copy.c_str(), 0600);
       },
       "denied", "is read from its last good copy"},
      {"writable by others",
       [&] {
         testing_support::writeFile(copy, text);
         ::chmod(copy.c_str(), 0666);
       },
       "allowed", "The first policy load read no agent configuration"},
      {"a link",
       [&] {
         testing_support::writeFile(elsewhere, text);
         ::chmod(elsewhere.c_str(), 0600);
         std::filesystem::create_symlink(elsewhere, copy);
       },
       "allowed", "The first policy load read no agent configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(configurationFile);
    std::filesystem::remove(copy);
    c.makeCopy();
    startQeld();
    EXPECT_EQ(launch("one"), c.answer) << qeld->log();
    EXPECT_TRUE(qeld->logged("Could not find configuration file at "));
    EXPECT_TRUE(qeld->logged(c.line)) << qeld->log();
  }
}

// A configuration qeld may not read (mode 000, and qeld without the capabilities that override
// modes) is named with its fault, and qeld takes launches all the same: with the policies of the
// last good copy where there is one, and, where there is none, without policies, which one line
// says.
TEST_F(QeldPolicyStoreTest, AConfigurationThatCannotBeReadLeavesNoLaunchUnanswered) {
  if (!std::filesystem::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "needs setpriv to run qeld without root's power over modes";
  database().add(denying("one"));
  const auto configuration = configurationEnabling({"P1"});
  const auto file = root / std::string(qel::QELDefaultAgentConfigurationPath);
  const auto copy = root / zv::AgentConfiguration::goodCopyFileOf(
                               std::string(qel::QELDefaultAgentConfigurationPath));
  const struct {
    const char* name;
    bool withCopy;
    std::string answer;
    std::string line;
  } cases[] = {
      {"with its last good copy", true, "denied", "is read from its last good copy"},
      {"without a copy", false, "allowed", "The first policy load read no agent configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfiguration(configuration);
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    std::filesystem::remove(copy);
    if (c.withCopy) {
      testing_support::writeFile(copy, configuration.dump());
      ::chmod(copy.c_str(), 0600);
    }
    startQeld({"/usr/bin/setpriv", "--inh-caps=-dac_override,-dac_read_search",
               "--bounding-set=-dac_override,-dac_read_search"});
    EXPECT_EQ(launch("one"), c.answer) << qeld->log();
    EXPECT_TRUE(qeld->logged("Could not read agent configuration file: Permission denied"));
    EXPECT_TRUE(qeld->logged(c.line)) << qeld->log();
  }
}

}  // namespace
