#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/config/names/Constants.h"
#include "enforcement/execution/QELAuthorizationDBManager.h"
#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "extension/app/tests/QeldChild.h"
#include "platform/authorization/linux/PlistAuthorizationDatabase.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/process/CommandRunner.h"
#include "platform/root/SystemRoot.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/ManagedRightPolicy.h"
#include "testing/support/ScratchTmpfs.h"
#include "testing/support/SqliteTool.h"
#include "testing/support/TestRoot.h"

namespace {

using namespace std::chrono_literals;
using qeld_testing::QeldChild;

// qeld as a child process in a temporary root.
class QeldProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing_support::whyCallerCheckCannotRun()) GTEST_SKIP() << *why;
  }

  std::unique_ptr<QeldChild> start(QeldChild::Settings settings = {}) {
    settings.trustedPrograms = {ZV_FAKE_USER_APP, ZV_FAKE_PLUGIN};
    return std::make_unique<QeldChild>(root.path(), std::move(settings));
  }
  std::vector<std::string> environment() const { return {"ZV_ROOT=" + root.path().string()}; }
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
  EXPECT_FALSE(std::filesystem::exists(root / platform::SystemRoot::kSocketFolder /
                                       qel::QELXPCControlInterface::serviceId()));
}

// Every service that qeld's code looks up is registered at start, but the one the enforcement
// service runs without: the offline approval manager, which only the user application keeps.
TEST_F(QeldProcessTest, EveryServiceItsCodeLooksUpIsRegistered) {
  auto qeld = start();
  ASSERT_TRUE(qeld->started());
  EXPECT_TRUE(
      qeld->logged("Service lookups checked: 0 required services missing; optional "
                   "services not registered: qel::QELOfflineApprovalManager."))
      << qeld->log();
}

TEST_F(QeldProcessTest, RestartEndsItWithZeroAndASecondOneStopsAtStart) {
  auto qeld = start();
  ASSERT_TRUE(qeld->started());

  // The second says why it cannot start, and keeps the status a failed start has always had.
  testing_support::ChildProcess second({ZV_QELD}, environment());
  EXPECT_EQ(exitStatus(second.wait(20s)), 0);
  const auto why = second.standardError();
  EXPECT_NE(why.find("is already served by another process."), std::string::npos) << why;
  EXPECT_NE(why.find("\nqeld: start failed\n"), std::string::npos) << why;

  testing_support::ChildProcess app({ZV_FAKE_USER_APP}, environment());
  ASSERT_EQ(app.readLine(), "connected") << app.standardError();
  ASSERT_TRUE(app.write("restart\n"));
  EXPECT_EQ(exitStatus(qeld->process().wait(20s)), 0) << qeld->process().standardError();
}

// SIGTERM is an orderly stop: the callers' connections end and the process ends with 0.
TEST_F(QeldProcessTest, SigtermEndsItWithZeroAndItsCallersConnections) {
  auto qeld = start();
  ASSERT_TRUE(qeld->started());
  testing_support::ChildProcess app({ZV_FAKE_USER_APP}, environment());
  ASSERT_EQ(app.readLine(), "connected") << app.standardError();
  ASSERT_TRUE(app.write("sync\n"));
  ASSERT_EQ(app.readLine(), "sync");
  qeld->process().kill(SIGTERM);
  EXPECT_EQ(exitStatus(qeld->process().wait(20s)), 0) << qeld->process().standardError();
  EXPECT_EQ(app.readLine(), "connection ended");
  EXPECT_TRUE(qeld->logged("Stopping on request."));
}

TEST_F(QeldProcessTest, AnEventSourceThatRefusesItAsNotPermittedEndsItWithFour) {
  auto tmpfs = testing_support::ScratchTmpfs::mount();
  if (!tmpfs) GTEST_SKIP() << tmpfs.error();
  // Only the scratch tmpfs would be marked, should the refusal not come.
  const auto started = std::chrono::steady_clock::now();
  auto qeld =
      start({.fanotifyMount = (*tmpfs)->path(),
             .prefix = {"/usr/bin/setpriv", "--bounding-set=-sys_admin", "--inh-caps=-sys_admin"}});
  EXPECT_EQ(exitStatus(qeld->process().wait(20s)), 4) << qeld->process().standardError();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_NE(qeld->process().standardError().find("qeld: Unable to create EndpointSecurity client: not "
                                      "permitted: fanotify and the process connector need root"),
            std::string::npos)
      << qeld->process().standardError();
}

// Two launches of a program whose policy grants a right both hold it, as the plug-in sees; the
// first exit leaves it managed, the second switches the rights database back to the prior
// definition. Launches and exits come one by one through a FIFO as the scripted event source.
TEST_F(QeldProcessTest, AManagedRightGoesBackOnlyWhenTheLastOfItsTwoHoldersExits) {
  const std::string right = "com.example.shared";
  const auto folder = root / "opt/rights";
  std::filesystem::create_directories(folder);
  const auto tool = folder / "tool";
  std::filesystem::copy_file("/bin/true", tool);
  testing_support::writeManagedRightPolicy(root, folder, right);

  platform::PlistAuthorizationDatabase rights;
  const platform::PlistValue::Dictionary original{{"class", "rule"},
                                                  {"rule", "authenticate-admin"}};
  ASSERT_EQ(rights.rightSet(right, original), 0);
  const auto managed = [&] {
    const auto definition = rights.rightGet(right);
    return definition &&
           *definition == qel::QELAuthorizationDBManager::managedRightDefinition(right, false);
  };

  const auto script = root / "events.jsonl";
  ASSERT_EQ(::mkfifo(script.c_str(), 0600), 0);
  auto qeld = start({.script = script});
  ASSERT_TRUE(qeld->started());
  std::ofstream events(script);
  const auto deliver = [&](const std::string& type, int pid) {
    events << R"({"type": ")" << type << R"(", "pid": )" << pid << R"(, "euid": 501, "path": ")"
           << tool.string() << R"(", "actorPath": ")" << tool.string() << "\"}\n"
           << std::flush;
  };
  const auto eventDatabase = root / std::string(zv::Constants::File::eventsDatabase);
  const auto recorded = [&]() -> std::string {
    if (!std::filesystem::exists(eventDatabase)) return "(no database)";
    return testing_support::sqliteTool(
        eventDatabase,
        "SELECT f.FilePath || ' ' || r.RightName || ' ' || r.NotGranted FROM QeRights r "
        "JOIN QeFiles f ON f.Id = r.QeFileId ORDER BY r.RightName;");
  };
  testing_support::ChildProcess plugin({ZV_FAKE_PLUGIN}, environment());
  ASSERT_EQ(plugin.readLine(), "connected") << plugin.standardError();
  // The answer for the pid once it is the expected one, or the last after a few seconds.
  const auto ask = [&](int pid, const std::string& expected, int attempts = 200) {
    std::optional<std::string> answer;
    for (int i = 0; i < attempts; ++i) {
      plugin.write("right " + right + " " + std::to_string(pid) + "\n");
      answer = plugin.readLine();
      if (!answer || *answer == expected) break;
      std::this_thread::sleep_for(20ms);
    }
    return answer.value_or("(nothing) " + plugin.standardError());
  };
  // A launch gives its pid the right once qeld has loaded the policies, which may come after
  // its socket is up: a launch seen before then is started again.
  const auto launchHolding = [&](int pid) {
    std::string answer;
    for (int i = 0; i < 100 && answer != "right 1"; ++i) {
      deliver("AUTH_EXEC", pid);
      answer = ask(pid, "right 1", 5);
    }
    return answer;
  };
  EXPECT_EQ(launchHolding(7001), "right 1") << qeld->process().standardError();
  EXPECT_EQ(launchHolding(7002), "right 1");
  EXPECT_EQ(ask(7002, "right 1"), "right 1");
  // The right's definition is written by the launch's action after the pid holds the right, and
  // launches of different processes are decided at the same time: it may follow the answer.
  for (int i = 0; i < 200 && !managed(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(managed());

  // Asked and refused rights are recorded for the program its policy applies to, and for no
  // other. The launches' rights above show that the policies are loaded by now.
  events
      << R"({"type": "NOTIFY_AUTHORIZATION_PETITION", "pid": 7002, "actorPath": ")" << tool.string()
      << R"(", "rights": ["system.privilege.a", "system.privilege.b"]})"
      << "\n"
      << R"({"type": "NOTIFY_AUTHORIZATION_PETITION", "pid": 7003, "actorPath": "/usr/bin/true",)"
      << R"( "rights": ["system.privilege.c"]})"
      << "\n"
      << std::flush;
  // Notifications are handled in parallel: the judgement follows once the petition is stored,
  // as the user's answer to the authorization window does.
  const auto petitioned =
      tool.string() + " system.privilege.a 0\n" + tool.string() + " system.privilege.b 0\n";
  for (int i = 0; i < 200 && recorded() != petitioned; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(recorded(), petitioned);
  events << R"({"type": "NOTIFY_AUTHORIZATION_JUDGEMENT", "pid": 7002, "actorPath": ")"
         << tool.string() << R"(", "granted": {"system.privilege.a": false, )"
         << R"("system.privilege.b": true}})"
         << "\n"
         << std::flush;

  deliver("NOTIFY_EXIT", 7001);
  EXPECT_EQ(ask(7001, "right 0"), "right 0");
  EXPECT_EQ(ask(7002, "right 1"), "right 1");
  EXPECT_TRUE(managed());
  plugin.write("right System.example.shared 7002\n");
  EXPECT_EQ(plugin.readLine(), "right 0");

  deliver("NOTIFY_EXIT", 7002);
  EXPECT_EQ(ask(7002, "right 0"), "right 0");
  EXPECT_EQ(rights.rightGet(right).value_or(platform::PlistValue::Dictionary{}), original);
  events.close();

  const auto expected =
      tool.string() + " system.privilege.a 1\n" + tool.string() + " system.privilege.b 0\n";
  for (int i = 0; i < 200 && recorded() != expected; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(recorded(), expected);
}

// A rights database that cannot be read is named with its fault, and left as it is for an
// administrator: the agent right's write at start is refused, and the policy load writes nothing.
TEST_F(QeldProcessTest, LeavesARightsDatabaseThatCannotBeReadAsItIsAndNamesIt) {
  const platform::PlistAuthorizationDatabase rights;
  const std::string damaged = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>com.ex";
  std::filesystem::create_directories(rights.file().parent_path());
  testing_support::writeFile(rights.file(), damaged);
  ::chmod(rights.file().c_str(), 0600);

  auto qeld = start();
  ASSERT_TRUE(qeld->started());
  EXPECT_TRUE(qeld->logged(
      "The rights database cannot be read, so nothing is written to it and it is left as it is "
      "for an administrator to repair: " +
      rights.file().string() + " cannot be parsed: "))
      << qeld->log();
  EXPECT_TRUE(qeld->logged(
      "Failed to write 'com.velmora.preferences.qelagent' right to authorizationdb: -60008."));
  qeld.reset();

  EXPECT_EQ(testing_support::readFile(rights.file()), damaged);
  std::vector<std::filesystem::path> folder;
  for (const auto& entry : std::filesystem::directory_iterator(rights.file().parent_path()))
    folder.push_back(entry.path());
  EXPECT_EQ(folder, std::vector{rights.file()});
}

}  // namespace
