#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/process/CommandRunner.h"
#include "platform/root/SystemRoot.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/ScratchTmpfs.h"
#include "testing/support/TestRoot.h"

namespace {

using namespace std::chrono_literals;

// qeld as a child process in a temporary root.
class QeldProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing_support::whyCallerCheckCannotRun()) GTEST_SKIP() << *why;
    const auto trusted = root / platform::CodeRequirement::kTrustedProgramsFile;
    testing_support::writeFile(trusted,
                               std::string(ZV_QELD) + "\n" + std::string(ZV_FAKE_USER_APP) + "\n");
    ::chmod(trusted.c_str(), 0644);
    setting("timing.json", R"({"eventSourceNotPermittedPause": 0.3, "watchdogInterval": 3600})");
  }

  void setting(const std::string& name, const std::string& text) {
    const auto file = root / "etc/velmora" / name;
    testing_support::writeFile(file, text);
    ::chmod(file.c_str(), 0644);
  }
  std::vector<std::string> environment() const { return {"ZV_ROOT=" + root.path().string()}; }
  std::filesystem::path socket() const {
    return root / platform::SystemRoot::kSocketFolder / qel::QELXPCControlInterface::serviceId();
  }
  bool waitForSocket() {
    for (int i = 0; i < 500 && !std::filesystem::exists(socket()); ++i)
      std::this_thread::sleep_for(10ms);
    return std::filesystem::exists(socket());
  }
  static int exitStatus(std::optional<int> status) {
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

  testing_support::TestRoot root;
};

TEST_F(QeldProcessTest, VersionFlagPrintsTheBuildAndStartsNothing) {
  platform::CommandOptions options;
  options.addedEnvironment = environment();
  auto result = platform::runCommand({ZV_QELD, "-v"}, options);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->exitedWith(0));
  EXPECT_EQ(result->standardOutput, std::string(ZV_PROJECT_VERSION) + "\n");
  EXPECT_FALSE(std::filesystem::exists(socket()));
}

TEST_F(QeldProcessTest, RestartEndsItWithZeroAndASecondOneStopsAtStart) {
  setting("event-source.json", R"({"source": "scripted"})");
  testing_support::ChildProcess qeld({ZV_QELD}, environment());
  ASSERT_TRUE(waitForSocket()) << qeld.standardError();

  testing_support::ChildProcess second({ZV_QELD}, environment());
  EXPECT_EQ(exitStatus(second.wait(20s)), 0);

  testing_support::ChildProcess app({ZV_FAKE_USER_APP}, environment());
  ASSERT_EQ(app.readLine(), "connected") << app.standardError();
  ASSERT_TRUE(app.write("restart\n"));
  EXPECT_EQ(exitStatus(qeld.wait(20s)), 0) << qeld.standardError();
}

TEST_F(QeldProcessTest, AnEventSourceThatRefusesItAsNotPermittedEndsItWithFour) {
  auto tmpfs = testing_support::ScratchTmpfs::mount();
  if (!tmpfs) GTEST_SKIP() << tmpfs.error();
  // Only the scratch tmpfs would be marked, should the refusal not come.
  setting("event-source.json",
          R"({"source": "fanotify", "mounts": [")" + (*tmpfs)->path().string() + R"("]})");
  const auto started = std::chrono::steady_clock::now();
  testing_support::ChildProcess qeld(
      {"/usr/bin/setpriv", "--bounding-set=-sys_admin", "--inh-caps=-sys_admin", ZV_QELD},
      environment());
  EXPECT_EQ(exitStatus(qeld.wait(20s)), 4) << qeld.standardError();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

}  // namespace
