// The admin privileges panel and the request button against the stand-in Trelvan as a child:
// the modes it pushes, a click that reaches it and waits for the next push, and a Trelvan that
// goes away and comes back.
#include <QLabel>
#include <QPushButton>
#include <chrono>

#include "platform/codesign/CodeRequirement.h"
#include "selfservice/app/screens/AdminPrivilegesWidgets.h"
#include "selfservice/app/tests/ShellFixture.h"
#include "selfservice/app/widgets/ElidedLabel.h"
#include "testing/support/ChildProcess.h"

namespace wrenfield::shell::testing {
namespace {

using namespace std::chrono_literals;
using platform::ui::testing::processEventsUntil;
using platform::ui::testing::saveScreenshot;
using testing_support::ChildProcess;

class AdminPrivilegesTest : public ShellFixture {
 protected:
  void SetUp() override {
    if (auto why = testing_support::whyCallerCheckCannotRun()) GTEST_SKIP() << *why;
    ShellFixture::SetUp();
    // Both ends check that the other is an agent program.
    const auto trusted = root / platform::CodeRequirement::kTrustedProgramsFile;
    std::filesystem::create_directories(trusted.parent_path());
    testing_support::writeFile(trusted, std::filesystem::read_symlink("/proc/self/exe").string() +
                                            "\n" + ZV_FAKE_TRELVAN + "\n");
    ::chmod(trusted.c_str(), 0644);
    startTrelvan();
    makeShell();
    shell->window().show();
    ASSERT_TRUE(awaitLine("linked"));
  }

  void startTrelvan() {
    trelvan = std::make_unique<ChildProcess>(
        std::vector<std::string>{ZV_FAKE_TRELVAN},
        std::vector<std::string>{"ZV_ROOT=" + root.path().string(),
                                 "XDG_RUNTIME_DIR=" + runtime.path().string()});
    ASSERT_EQ(trelvan->readLine(120s), "serving") << trelvan->standardError();
  }

  // Reads Trelvan's lines, running the window meanwhile, until one is `expected`.
  bool awaitLine(const std::string& expected) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      QCoreApplication::processEvents();
      if (trelvan->readLine(20ms) == expected) return true;
    }
    return false;
  }
  void push(const std::string& status) { ASSERT_TRUE(trelvan->write("status " + status + "\n")); }

  QPushButton* button() { return shell->window().findChild<QPushButton*>("request-admin"); }
  QLabel* pending() { return shell->window().findChild<QLabel*>("request-admin-pending"); }
  AdminPrivilegesPanel* panel() {
    return shell->window().findChild<AdminPrivilegesPanel*>("admin-privileges");
  }

  std::unique_ptr<ChildProcess> trelvan;
};

TEST_F(AdminPrivilegesTest, ShowsEachModeTrelvanPushes) {
  const auto inSeconds = [](int seconds) {
    const auto now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
    return std::to_string(now.count() + seconds);
  };
  struct ModeCase {
    std::string status;
    std::string control;  // the button's title, or the pending text
    bool isButton;
    std::string userLine;
    std::string expiryPrefix;  // empty: no expiry text
    const char* screenshot;
  };
  const std::vector<ModeCase> cases = {
      {"0 - -", "Request JIT Admin Privileges...", true, "root", "", "admin-mode-0"},
      {"1 - RITM0012345", "JIT Admin Privileges Request pending RITM0012345", false, "root", "",
       "admin-mode-1"},
      {"2 " + inSeconds(3723) + " -", "Remove JIT Admin Privileges", true, "Admin - root",
       "JIT Admin Privileges expire in 01:02:0", "admin-mode-2"},
      {"3 - -", "Request JIT Admin Privileges...", true, "root", "", nullptr},
      {"7 - -", "<error>", true, "root", "", nullptr},
  };
  const auto userName = shell->agentInfo().generalData.wrappedValue().currentUserName;
  for (const auto& mode : cases) {
    SCOPED_TRACE(mode.status);
    push(mode.status);
    ASSERT_TRUE(processEventsUntil([&] {
      return mode.isButton
                 ? button()->isVisible() && button()->text().toStdString() == mode.control
                 : pending()->isVisible() && pending()->text().toStdString() == mode.control;
    })) << button()->text().toStdString()
        << " / " << pending()->text().toStdString();
    auto expectedUser = mode.userLine;
    expectedUser.replace(expectedUser.find("root"), 4, userName);
    EXPECT_EQ(panel()->userLine()->fullText().toStdString(), expectedUser);
    EXPECT_EQ(panel()->expiry()->isVisible(), !mode.expiryPrefix.empty());
    if (!mode.expiryPrefix.empty()) {
      EXPECT_EQ(panel()->expiry()->text().toStdString().rfind(mode.expiryPrefix, 0), 0u)
          << panel()->expiry()->text().toStdString();
    }
    if (mode.screenshot) saveScreenshot(*panel(), std::string("wrenfield/") + mode.screenshot);
  }
}

TEST_F(AdminPrivilegesTest, AClickWaitsForThePushAndTheButtonFollowsTrelvansKillAndRestart) {
  push("0 - -");
  ASSERT_TRUE(processEventsUntil([&] { return button()->isEnabled(); }));
  QTest::qWait(300);  // the push on linking and this one both delivered
  button()->click();
  EXPECT_FALSE(button()->isEnabled());
  ASSERT_TRUE(awaitLine("toggle"));
  QTest::qWait(300);
  EXPECT_FALSE(button()->isEnabled());  // until a status comes, whatever it says
  push("0 - -");
  ASSERT_TRUE(processEventsUntil([&] { return button()->isEnabled(); }));

  trelvan->kill(SIGKILL);
  trelvan->wait();
  ASSERT_TRUE(processEventsUntil([&] { return !button()->isEnabled(); }, 5000));

  // Trelvan comes back: the window links again, and the button is enabled with the link.
  startTrelvan();
  ASSERT_TRUE(awaitLine("linked"));
  ASSERT_TRUE(processEventsUntil([&] { return button()->isEnabled(); }, 5000));
  button()->click();
  EXPECT_TRUE(awaitLine("toggle"));
}

}  // namespace
}  // namespace wrenfield::shell::testing
