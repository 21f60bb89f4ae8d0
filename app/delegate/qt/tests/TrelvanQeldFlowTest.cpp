// The real Trelvan, as uid 65534 made the console user, and the real qeld as children in a test
// root: a held launch is answered by Trelvan at once, and Trelvan links again when qeld restarts;
// a Trelvan of another user is refused the link.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string_view>

#include "app/notifications/tests/QeldChild.h"
#include "platform/codesign/CodeRequirement.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/Eventually.h"
#include "testing/support/TestRoot.h"
#include "testing/support/UserPrograms.h"

namespace trelvan {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t kTrelvanUid = 65534;
// A user who is not at the console: Debian's account of the package tool, which like 65534 has
// no home.
constexpr const char* kOtherUser = "_apt";

class TrelvanWithQeld : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "runs Trelvan as uid 65534 beside a root qeld: needs root";
    if (auto why = testing_support::whyCallerCheckCannotRun()) GTEST_SKIP() << *why;
    const auto* account = ::getpwuid(kTrelvanUid);
    if (!account) GTEST_SKIP() << "no account of uid 65534 to make the console user";
    ::chmod(root.path().c_str(), 0755);
    const auto trusted = root / std::string(platform::CodeRequirement::kTrustedProgramsFile);
    testing_support::writeFile(trusted, std::string(ZV_QELD) + "\n");
    ::chmod(trusted.c_str(), 0644);
    // Installed as the package installs it, which is what keeps its user out of it.
    program = testing_support::UserPrograms::install(root.path(), ZV_TRELVAN);
    qeld = std::make_unique<testing::QeldChild>(root.path(), root / "/opt/apps", account->pw_name);
    ASSERT_TRUE(qeld->scriptOpen());
    startQeld();
  }
  void startQeld() {
    qeld->start();
    ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(qeld->socket()); }, 20s))
        << qeld->standardError();
  }
  // Trelvan as the user, its XDG_RUNTIME_DIR a 0700 folder of that user in the root.
  std::unique_ptr<testing_support::ChildProcess> trelvanOf(
      uid_t uid, const std::vector<std::string>& arguments = {}) {
    const auto runtime = root.path() / ("run-user-" + std::to_string(uid));
    fs::create_directories(runtime);
    EXPECT_EQ(::chown(runtime.c_str(), uid, uid), 0);
    ::chmod(runtime.c_str(), 0700);
    const auto id = std::to_string(uid);
    std::vector<std::string> command{
        "/usr/bin/setpriv",
        "--reuid=" + id,
        "--regid=" + id,
        "--clear-groups",
        "/usr/bin/env",
        "ZV_ROOT=" + root.path().string(),
        "XDG_RUNTIME_DIR=" + runtime.string(),
        "QT_QPA_PLATFORM=offscreen",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root.path() / "no-bus").string(),
        program.string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return std::make_unique<testing_support::ChildProcess>(command);
  }
  void startTrelvan() { trelvan = trelvanOf(kTrelvanUid); }
  // Whether Trelvan's standard error has the text, waiting for it.
  bool trelvanSaid(const std::string& text) {
    return testing_support::eventually(
        [&] { return trelvan->standardError().find(text) != std::string::npos; }, 30s);
  }
  std::optional<std::string> answer(const fs::path& file, int pid) {
    return qeld->answer(file, pid, [](const auto& condition) {
      return testing_support::eventually(condition, 30s);
    });
  }
  // How many times qeld linked back to Trelvan, from Trelvan's lines.
  std::size_t linksMade() const { return occurrences(trelvan->standardError(), kLinked); }
  // Whether the qelds have taken Trelvan as their notifier that many times, waiting for it:
  // Trelvan sees a link before qeld has taken it, and a held launch in between would find no
  // notifier and wait for its deadline.
  bool notifiersSet(std::size_t times) {
    return testing_support::eventually(
        [&] { return occurrences(qeld->log(), "Set Notifier Connection") >= times; }, 30s);
  }
  static std::size_t occurrences(const std::string& text, std::string_view what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
  }
  static constexpr const char* kLinked = "The enforcement service linked back";

  testing_support::TestRoot root;
  std::filesystem::path program;
  std::unique_ptr<testing::QeldChild> qeld;
  std::unique_ptr<testing_support::ChildProcess> trelvan;
};

TEST_F(TrelvanWithQeld, AHeldLaunchIsDeniedAtOnceAndTheLinkSurvivesARestartOfQeld) {
  startTrelvan();
  ASSERT_TRUE(trelvanSaid("The enforcement service linked back")) << trelvan->standardError();
  ASSERT_TRUE(notifiersSet(1)) << qeld->output();
  const auto tool = qeld->program("tool");
  auto launched = std::chrono::steady_clock::now();
  ASSERT_TRUE(qeld->launch(tool, 1200));
  EXPECT_EQ(answer(tool, 1200), "denied") << trelvan->standardError();
  EXPECT_LT(std::chrono::steady_clock::now() - launched, 10s);
  EXPECT_TRUE(trelvanSaid("Message window shown: ")) << trelvan->standardError();

  // qeld restarts: Trelvan hands the new one a new endpoint, and answers again.
  qeld->stop();
  startQeld();
  ASSERT_TRUE(testing_support::eventually([&] { return linksMade() == 2; }, 30s))
      << trelvan->standardError();
  ASSERT_TRUE(notifiersSet(2)) << qeld->output();
  launched = std::chrono::steady_clock::now();
  ASSERT_TRUE(qeld->launch(tool, 1300));
  EXPECT_EQ(answer(tool, 1300), "denied") << trelvan->standardError() << qeld->output();
  EXPECT_LT(std::chrono::steady_clock::now() - launched, 10s);

  // The session ends while the message windows wait for the user: Trelvan ends all the same.
  trelvan->kill(SIGTERM);
  const auto status = trelvan->wait(20s);
  ASSERT_TRUE(status) << "still running: " << trelvan->standardError();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << trelvan->standardError();
}

// A package manager whose unpack failed puts its backup of the old program back, which is the
// very file Trelvan runs; the kernel marks the program Trelvan maps gone all the same, and a
// qeld restarted afterwards refuses it. Trelvan starts anew and links again, and a held launch
// is answered.
TEST_F(TrelvanWithQeld, TrelvanStartsAnewAndLinksAfterItsProgramsOldFileComesBack) {
  startTrelvan();
  ASSERT_TRUE(trelvanSaid(kLinked)) << trelvan->standardError();
  ASSERT_TRUE(notifiersSet(1)) << qeld->output();
  const auto exe = fs::path("/proc") / std::to_string(trelvan->pid()) / "exe";
  const auto backup = fs::path(program.string() + ".dpkg-tmp");
  fs::create_hard_link(program, backup);
  const auto folder = program.parent_path();
  const auto next =
      testing_support::UserPrograms::installSetGroupId(ZV_TRELVAN, folder, "Trelvan.dpkg-new");
  fs::rename(next, program);
  fs::rename(backup, program);
  ASSERT_TRUE(fs::read_symlink(exe).string().ends_with(" (deleted)"));
  const auto restored = std::chrono::steady_clock::now();
  qeld->stop();
  startQeld();

  ASSERT_TRUE(testing_support::eventually([&] { return linksMade() == 2; }, 30s))
      << trelvan->standardError() << qeld->output();
  std::printf("linked %.1f s after the old file came back\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - restored).count());
  EXPECT_FALSE(fs::read_symlink(exe).string().ends_with(" (deleted)")) << "it did not start anew";
  EXPECT_EQ(occurrences(trelvan->standardError(), "Trelvan " ZV_PROJECT_VERSION " started"), 2u)
      << trelvan->standardError();
  ASSERT_TRUE(notifiersSet(2)) << qeld->output();
  const auto tool = qeld->program("tool");
  ASSERT_TRUE(qeld->launch(tool, 1400));
  EXPECT_EQ(answer(tool, 1400), "denied") << trelvan->standardError() << qeld->output();
}

// Another user's Trelvan is refused the notifier connection, so it never sees, nor answers, the
// console user's launches; the console user's Trelvan then links and answers at once.
TEST_F(TrelvanWithQeld, AnotherUsersTrelvanIsRefusedTheLinkAndTheConsoleUsersIsNot) {
  const auto* other = ::getpwnam(kOtherUser);
  if (!other) GTEST_SKIP() << "no account " << kOtherUser << " to run another user's Trelvan";
  const auto otherUid = other->pw_uid;
  auto stranger = trelvanOf(otherUid);
  const auto wait = [](const auto& condition) {
    return testing_support::eventually(condition, 30s);
  };
  EXPECT_TRUE(qeld->logged("(pid " + std::to_string(stranger->pid()) + ", uid " +
                               std::to_string(otherUid) + ") is not the console user",
                           wait))
      << stranger->standardError();
  EXPECT_TRUE(qeld->logged("Refused the call setCopyHelperNotificationListener: on ", wait));
  const auto tool = qeld->program("tool");
  ASSERT_TRUE(qeld->launch(tool, 1200));
  EXPECT_FALSE(qeld->answer(
      tool, 1200, [](const auto& condition) { return testing_support::eventually(condition, 1s); }))
      << "held for nobody but the console user: " << stranger->standardError();
  EXPECT_EQ(stranger->standardError().find(kLinked), std::string::npos);

  startTrelvan();
  ASSERT_TRUE(trelvanSaid(kLinked)) << trelvan->standardError();
  ASSERT_TRUE(notifiersSet(1)) << qeld->output();
  ASSERT_TRUE(qeld->launch(tool, 1300));
  EXPECT_EQ(answer(tool, 1300), "denied") << trelvan->standardError();
  EXPECT_EQ(stranger->standardError().find("Message window shown: "), std::string::npos);
}

// A package named on the installed Trelvan's command line reaches qeld's installer flow, though
// Qt is shown nothing of that command line; the options among it count for nothing.
TEST_F(TrelvanWithQeld, APackageOnTheCommandLineIsOpenedThoughQtSeesNoneOfIt) {
  const auto package = root.path() / "opt/apps/tool.pkg";
  trelvan = trelvanOf(kTrelvanUid, {"-reverse", package.string(), "--nosyslog"});
  ASSERT_TRUE(trelvanSaid(kLinked)) << trelvan->standardError();
  EXPECT_TRUE(trelvanSaid("Open installer package " + package.string()))
      << trelvan->standardError();
  EXPECT_EQ(occurrences(trelvan->standardError(), "Open installer package "), 1u)
      << trelvan->standardError();
}

}  // namespace
}  // namespace trelvan
