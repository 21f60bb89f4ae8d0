/*
 * Runs qeld as a child process and checks what it answers when a sudo plug-in asks about a
 * command. A test puts policies and configuration into the temporary root first, then starts qeld,
 * then calls ask(), which runs a plug-in process, sends it one command and returns one line to
 * compare.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "enforcement/policy/config/tests/PolicySetFixture.h"
#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "extension/app/tests/QeldChild.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/root/SystemRoot.h"
#include "testing/support/ChildProcess.h"

namespace {

using namespace std::chrono_literals;
using qeld_testing::QeldChild;
using testing_support::ChildProcess;

// qeld as a child in a temporary root, on its scripted event source, asked about commands by
// the scripted sudo plug-in over its control socket.
class QeldSudoEvaluationTest : public PolicySetFixture {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so no child is started.
    if (auto why = testing_support::whyCallerCheckCannotRun()) GTEST_SKIP() << *why;
    for (const auto* name : {"denied", "other"}) {
      const auto file = root / "opt/apps" / name;
      testing_support::writeFile(file, "#!/bin/sh\n");
      ::chmod(file.c_str(), 0755);
    }
  }

  std::unique_ptr<QeldChild> startQeld() {
    auto qeld = std::make_unique<QeldChild>(
        root.path(), QeldChild::Settings{.trustedPrograms = {ZV_FAKE_SUDO_PLUGIN},
                                         .timing = R"({"watchdogInterval": 3600})"});
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and this function
    // returns a value.
    EXPECT_TRUE(qeld->started());
    return qeld;
  }
  std::vector<std::string> environment() const { return {"ZV_ROOT=" + root.path().string()}; }
  // The plug-in's answer about the command, or its first line when it was not let in.
  std::string ask(const std::string& program, const std::string& command) {
    ChildProcess plugin({program}, environment());
    const auto first = plugin.readLine();
    // An empty optional also differs from "connected", so a plug-in that prints nothing yields
    // "(nothing) " plus its standard error, which then shows in the failed comparison.
    if (first != "connected") return first.value_or("(nothing) " + plugin.standardError());
    plugin.write("evaluate " + command + "\n");
    return plugin.readLine(120s).value_or("(nothing) " + plugin.standardError());
  }
  std::string pathOf(const std::string& name) { return (root / "opt/apps" / name).string(); }
};

TEST_F(QeldSudoEvaluationTest, WithoutAConfigurationTheCommandIsLeftToSudoWithTheReason) {
  auto qeld = startQeld();
  // 16 is also what the undenied program gets in the next test, where the denied one gets 32; here
  // the rest reads "event 1" instead of "none -".
  EXPECT_EQ(ask(ZV_FAKE_SUDO_PLUGIN, pathOf("denied")), "evaluate 16 event 1");
}

TEST_F(QeldSudoEvaluationTest, PoliciesDecideTheCommandAndStrangersAreNotHeard) {
  using contract_tests::idList;
  // P1 refers to the filter and the action by id, so the three names must agree.
  database().add({
      item("DenyExecuteContract", "DENY"),
      item("FileSpecificationFilterContract", "F_denied", "<FileSpec>denied</FileSpec>"),
      policy("P1", "denied", 1,
             idList("PositiveFileFilterIds", {"F_denied"}) +
                 idList("ApplicationActionIds", {"DENY"}) +
                 "<EndsProcessing>true</EndsProcessing>"
                 "<AppliesToAllProcesses>true</AppliesToAllProcesses>"),
  });
  writeConfiguration(configurationEnabling({"P1"}));
  auto qeld = startQeld();
  const struct {
    std::string command;
    std::string answer;
  } cases[] = {
      {pathOf("denied") + " -x", "evaluate 32 none -"},
      {pathOf("other"), "evaluate 16 none -"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(ZV_FAKE_SUDO_PLUGIN, c.command), c.answer) << c.command;

  // The same program under another name is neither sudo nor an agent program.
  const auto stranger = root / "tmp/stranger";
  std::filesystem::create_directories(stranger.parent_path());
  std::filesystem::copy_file(ZV_FAKE_SUDO_PLUGIN, stranger);
  // The refusal is the plug-in's first line, so ask() returns before sending the command, which
  // would have been answered with 32 from the listed path.
  EXPECT_EQ(ask(stranger.string(), pathOf("denied")), "invalidated");
}

}  // namespace
