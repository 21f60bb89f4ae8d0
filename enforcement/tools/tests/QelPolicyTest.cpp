/*
 * Runs the policy tool as a child process against a temporary root and checks its exit status and
 * printed text. A test first fills the root with what it needs, such as a policy database, a
 * configuration that enables some of its items or a timing file, and then starts the tool with
 * ZV_ROOT pointing there. The tool reads those files by itself, so they must be written before it
 * starts; the watching test then changes one while the tool runs. The expected strings are parts
 * of the tool's output, so a change of its wording has to be made here too.
 */
#include <gtest/gtest.h>

#include "enforcement/policy/config/tests/PolicySetFixture.h"
#include "platform/process/CommandRunner.h"
#include "testing/support/ChildProcess.h"

namespace {

using contract_tests::idList;

class QelPolicyTest : public PolicySetFixture {
 protected:
  // ZV_ROOT sends the tool to the fixture's root instead of the machine's own files.
  std::vector<std::string> environment() const {
    // The sanitizer build's runtime would otherwise refuse to start the program.
    return {"ZV_ROOT=" + root.path().string(), "ASAN_OPTIONS=verify_asan_link_order=0"};
  }
  platform::CommandResult show() const {
    platform::CommandOptions options;
    options.addedEnvironment = environment();
    options.timeout = std::chrono::seconds(30);
    auto result = platform::runCommand({ZV_QELPOLICY, "show"}, options);
    // EXPECT is used because gtest's ASSERT macros work only in functions that return void. If the
    // tool could not be run, the caller gets an empty result after the failure is noted.
    EXPECT_TRUE(result.has_value());
    return result ? *result : platform::CommandResult{};
  }
};

// P1 comes first in both the database and the configuration but has priority 5, while P2 has
// priority 1. Seeing P2 listed first shows that the output follows the priority, lowest number
// first, and not the stored order.
TEST_F(QelPolicyTest, ShowsTheSortedPolicySetOfTheRoot) {
  database().add({
      item("DenyExecuteContract", "D1"),
      policy("P1", "second", 5, idList("ApplicationActionIds", {"D1"})),
      policy("P2", "first", 1, "<EndsProcessing>true</EndsProcessing>"),
      configPolicy("C1", 3),
      item("ProvisionedUserGroupResourceContract", "G1", "<AccountName>devs</AccountName>"),
  });
  writeConfiguration(configurationEnabling({"P1", "P2", "C1"}));
  const auto result = show();
  ASSERT_TRUE(result.exitedWith(0)) << result.standardError;
  const auto& out = result.standardOutput;
  const auto first = out.find("1. first (P2) priority 1; ends processing");
  const auto second = out.find("2. second (P1) priority 5");
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_NE(second, std::string::npos) << out;
  // Both are offsets into the same output, so the smaller one was printed earlier. The two checks
  // above matter here, since a missing text gives npos, the largest value.
  EXPECT_LT(first, second);
  EXPECT_NE(out.find("actions: DenyExecuteContract DenyExecuteContract D1 (D1);"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Configuration policy: ApplicationControlConfigPolicyContract C1 (C1) "
                     "priority 3"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Just-in-time admin request: none"), std::string::npos) << out;
  EXPECT_NE(out.find("G1) group devs"), std::string::npos) << out;
}

// Nothing is written to the root here, so the tool finds no configuration at all.
TEST_F(QelPolicyTest, AMissingConfigurationFails) {
  const auto result = show();
  EXPECT_TRUE(result.exitedWith(1));
  EXPECT_NE(result.standardError.find("could not be loaded"), std::string::npos);
}

// A store that is there but cannot be read keeps the set loaded before, which for a new
// process is none: shown as loaded, it would pass for the server's while the enforcement service
// enforces others.
TEST_F(QelPolicyTest, AStoreThatCannotBeReadIsNamedWithTheReasonAndFails) {
  // 4096 bytes of "x" lack the header of an SQLite file, which SQLite reports as "file is not a
  // database".
  testing_support::writeFile(root / kDatabase, std::string(4096, 'x'));
  // The configuration itself is valid, which keeps this case apart from the missing configuration
  // above.
  writeConfiguration(configurationEnabling({"P1"}));
  const auto result = show();
  EXPECT_TRUE(result.exitedWith(1)) << result.standardOutput;
  EXPECT_NE(result.standardError.find("fixture._CIC2.db could not be read: "), std::string::npos)
      << result.standardError;
  EXPECT_NE(result.standardError.find("file is not a database"), std::string::npos)
      << result.standardError;
  // No list may be printed at all, since even an empty one would look like a loaded set.
  EXPECT_EQ(result.standardOutput.find("Applicable policies"), std::string::npos)
      << result.standardOutput;
}

TEST_F(QelPolicyTest, WatchingPrintsTheSetAgainAfterEachSave) {
  // Both policies are in the database from the start, so the second save changes nothing but which
  // of them are enabled.
  database().add({policy("P1", "one", 0), policy("P2", "two", 1)});
  writeConfiguration(configurationEnabling({"P1"}));
  // Written before the watcher starts, with short times so that the test does not wait long for
  // the reload.
  testing_support::writeFile(
      root / "/etc/velmora/timing.json",
      R"({"fileWatcherEventPause": 0.05, "fileWatcherRetryInterval": 0.02})");
  testing_support::ChildProcess watcher({ZV_QELPOLICY, "show", "--watch"}, environment());
  // Consumes lines up to and including the first match, so each wait sees only what was printed
  // after the previous one. It gives up when the output ends.
  const auto readUntil = [&](std::string_view text) {
    while (auto line = watcher.readLine())
      if (line->find(text) != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(readUntil("--- Loaded (events 0x0)")) << watcher.standardError();
  ASSERT_TRUE(readUntil("Applicable policies, in evaluation order: 1"));
  // The second save must come after the first set was read. Otherwise the first load could already
  // show two policies.
  writeConfiguration(configurationEnabling({"P1", "P2"}));
  ASSERT_TRUE(readUntil("--- Reloaded (events 0x9)")) << watcher.standardError();
  ASSERT_TRUE(readUntil("Applicable policies, in evaluation order: 2"));
  watcher.kill(SIGTERM);
  const auto status = watcher.wait();
  ASSERT_TRUE(status.has_value());
  // A normal exit with status 0 shows that the tool handled SIGTERM; a process killed by the
  // signal would fail WIFEXITED.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace

// Evaluates two launches against one deny policy whose file filter covers /opt/demo below the
// root, one path inside the filter and one outside it.
TEST_F(QelPolicyTest, EvaluatesALaunchAgainstTheSet) {
  const auto copied = root / "/opt/demo/copied-tool";
  // The copy has the same bytes as /bin/true, so the two launches differ in their path and not in
  // their content.
  testing_support::writeFile(copied, testing_support::readFile("/bin/true"));
  database().add({
      item("DenyExecuteContract", "D1"),
      item("FileSpecificationFilterContract", "F1",
           "<FilePath>" + (root / "/opt/demo").string() +
               "</FilePath><IncludeSubdirectories>true</IncludeSubdirectories>"),
      policy("P1", "deny copies", 1,
             idList("PositiveFileFilterIds", {"F1"}) + idList("ApplicationActionIds", {"D1"}) +
                 "<AppliesToAllProcesses>true</AppliesToAllProcesses><SendActionEvent>true"
                 "</SendActionEvent>"),
  });
  writeConfiguration(configurationEnabling({"P1"}));
  const auto evaluate = [&](const std::string& path) {
    platform::CommandOptions options;
    options.addedEnvironment = environment();
    options.timeout = std::chrono::seconds(30);
    auto result = platform::runCommand({ZV_QELPOLICY, "evaluate", path, "--", "-x"}, options);
    EXPECT_TRUE(result.has_value());
    return result ? *result : platform::CommandResult{};
  };
  const auto denied = evaluate(copied.string());
  // The tool exits with 0 for a denied launch too: the verdict is in the text, as response 21 here
  // and 22 for the allowed launch.
  ASSERT_TRUE(denied.exitedWith(0)) << denied.standardError;
  const auto& out = denied.standardOutput;
  EXPECT_NE(out.find("status: 0 (evaluated)"), std::string::npos) << out;
  EXPECT_NE(out.find("response: 21 (denied by policy)"), std::string::npos) << out;
  EXPECT_NE(out.find("pass 1 (process, stage 1): P1 (deny copies)"), std::string::npos) << out;
  // This text has the form of the lines that StandInApplier records.
  EXPECT_NE(out.find("D1 (DenyExecuteContract) of policy P1"), std::string::npos) << out;
  EXPECT_NE(out.find("feedback event of policy P1"), std::string::npos) << out;

  const auto allowed = evaluate("/bin/true");
  ASSERT_TRUE(allowed.exitedWith(0)) << allowed.standardError;
  EXPECT_NE(allowed.standardOutput.find("response: 22 (allowed: no policy decides)"),
            std::string::npos)
      << allowed.standardOutput;
}
