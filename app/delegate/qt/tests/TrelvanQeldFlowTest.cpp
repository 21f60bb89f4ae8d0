// The real Trelvan, as uid 65534, and the real qeld as children in a test root: a held launch is
// answered by Trelvan at once, and Trelvan links again when qeld restarts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "app/notifications/tests/QeldChild.h"
#include "platform/codesign/CodeRequirement.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/Eventually.h"
#include "testing/support/TestRoot.h"

namespace trelvan {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t kTrelvanUid = 65534;

class TrelvanWithQeld : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "runs Trelvan as uid 65534 beside a root qeld: needs root";
    if (auto why = testing_support::whyCallerCheckCannotRun()) GTEST_SKIP() << *why;
    ::chmod(root.path().c_str(), 0755);
    const auto trusted = root / std::string(platform::CodeRequirement::kTrustedProgramsFile);
    testing_support::writeFile(trusted, std::string(ZV_QELD) + "\n" + ZV_TRELVAN + "\n");
    ::chmod(trusted.c_str(), 0644);
    fs::create_directories(runtime);
    ASSERT_EQ(::chown(runtime.c_str(), kTrelvanUid, kTrelvanUid), 0);
    ::chmod(runtime.c_str(), 0700);
    qeld = std::make_unique<testing::QeldChild>(root.path(), root / "/opt/apps");
    ASSERT_TRUE(qeld->scriptOpen());
    startQeld();
  }
  void startQeld() {
    qeld->start();
    ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(qeld->socket()); }, 20s))
        << qeld->standardError();
  }
  void startTrelvan() {
    trelvan = std::make_unique<testing_support::ChildProcess>(std::vector<std::string>{
        "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env",
        "ZV_ROOT=" + root.path().string(), "XDG_RUNTIME_DIR=" + runtime.string(),
        "QT_QPA_PLATFORM=offscreen",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root.path() / "no-bus").string(), ZV_TRELVAN});
  }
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
  std::size_t linksMade() const {
    const auto text = trelvan->standardError();
    std::size_t count = 0;
    for (auto at = text.find(kLinked); at != std::string::npos; at = text.find(kLinked, at + 1))
      ++count;
    return count;
  }
  static constexpr const char* kLinked = "The enforcement service linked back";

  testing_support::TestRoot root;
  fs::path runtime = root.path() / "run-user";
  std::unique_ptr<testing::QeldChild> qeld;
  std::unique_ptr<testing_support::ChildProcess> trelvan;
};

TEST_F(TrelvanWithQeld, AHeldLaunchIsDeniedAtOnceAndTheLinkSurvivesARestartOfQeld) {
  startTrelvan();
  ASSERT_TRUE(trelvanSaid("The enforcement service linked back")) << trelvan->standardError();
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
  launched = std::chrono::steady_clock::now();
  ASSERT_TRUE(qeld->launch(tool, 1300));
  EXPECT_EQ(answer(tool, 1300), "denied") << trelvan->standardError();
  EXPECT_LT(std::chrono::steady_clock::now() - launched, 10s);

  // The session ends while the message windows wait for the user: Trelvan ends all the same.
  trelvan->kill(SIGTERM);
  const auto status = trelvan->wait(20s);
  ASSERT_TRUE(status) << "still running: " << trelvan->standardError();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << trelvan->standardError();
}

}  // namespace
}  // namespace trelvan
