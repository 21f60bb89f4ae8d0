// The flows of the running Trelvan that cross services, each through the start-up its main runs
// and the windows and tray icon that start-up made, beside the real qeld and core daemon and the
// development server (see TrelvanFlowFixture.h).
#include <fmt/chrono.h>
#include <sys/stat.h>

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QWidget>
#include <atomic>
#include <nlohmann/json.hpp>

#include "app/delegate/InProcessNotificationCenter.h"
#include "app/delegate/QELAppDelegate.h"
#include "app/delegate/qt/tests/TrelvanFlowFixture.h"
#include "app/notifications/QELNotificationManager.h"
#include "enforcement/policy/config/QELConfigurator.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "enforcement/policy/xpc/QELUtilityXPC.h"
#include "testing/devserver/DevIdentityProvider.h"
#include "testing/support/SqliteTool.h"

namespace trelvan::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using devserver::DevApprovalStore;

std::string inSeconds(int seconds) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}",
                     fmt::gmtime(std::chrono::system_clock::to_time_t(
                         std::chrono::system_clock::now() + std::chrono::seconds(seconds))));
}

// Whether the window shows the failure line.
bool showsFailure(QWidget* window, const QString& text) {
  for (auto* label : window->findChildren<QLabel*>())
    if (label->isVisible() && label->text() == text) return true;
  return false;
}

// A held launch asks the user for a reason, and the window's "Request Approval" sends the
// request to the server with Trelvan's own bearer token. Approved by an administrator, the
// program's next launch runs (qeld uses the approval up); denied, it stays denied and Trelvan
// ends the request.
TEST_F(TrelvanFlow, AServerApprovalTheWindowAskedForLetsTheNextLaunchRunAndADenialDoesNot) {
  ASSERT_TRUE(startTrelvan());
  const struct {
    const char* name;
    int decision;
    const char* nextLaunch;
    std::int64_t trelvanStatus;
  } cases[] = {{"approved-tool", DevApprovalStore::kApproved, "allowed", 2},
               {"denied-tool", DevApprovalStore::kDenied, "denied", 3}};
  int pid = 2000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tool = program("approval", c.name);
    EXPECT_EQ(launch(tool, ++pid), "denied") << "held for the user, answered at once";
    const QPointer<QWidget> window = requestApproval("Approval needed", "needed for the release");
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(
        user.message(window).contains(QString(c.name) + " needs an administrator's approval"));
    ASSERT_TRUE(user.dismiss(user.alert("Approval request submitted.")));
    ASSERT_TRUE(until([&] { return !window || !window->isVisible(); }));

    const auto id = approvalRequestFor(tool);
    ASSERT_TRUE(id) << "Trelvan sent no request";
    const auto sent = server->approvals().find(*id);
    ASSERT_TRUE(sent);
    EXPECT_NE(sent->dump().find("needed for the release"), std::string::npos) << sent->dump();
    ASSERT_TRUE(server->approvals().decide(*id, c.decision, inSeconds(3600)));
    // Trelvan follows its request to the server's answer.
    EXPECT_TRUE(trelvanLogged(
        fmt::format("Event request status change - old '1' -> new '{}'.", c.trelvanStatus)));

    EXPECT_EQ(launch(tool, ++pid), c.nextLaunch);
    if (c.decision == DevApprovalStore::kApproved) {
      EXPECT_EQ(server->approvals().consume(*id), 409) << "qeld used the approval up";
    }
  }
}

// With the server unreachable, the window offers an offline approval: "Generate" shows a
// request code from the core daemon, the server's administrator reads out its response code,
// and "Verify" (checked by qeld, after a wrong code is refused) lets the launch run once.
TEST_F(TrelvanFlow, AnOfflineResponseCodeFromTheServerLetsTheLaunchRunOnce) {
  server->injectFault("/Agent/v1/approvals",
                      {.kind = devserver::Fault::Kind::Status, .status = 503, .body = "down"});
  ASSERT_TRUE(startTrelvan());
  const auto tool = program("offline", "offline-tool");
  EXPECT_EQ(launch(tool, 3001), "denied");
  const QPointer<QWidget> window = requestApproval("Offline approval", "on the road");
  ASSERT_NE(window, nullptr);
  auto* generate = user.button(window, "Generate");
  ASSERT_NE(generate, nullptr) << "no offline approval offered";
  EXPECT_TRUE(user.message(window).contains("generate a request code"));
  generate->click();
  ASSERT_NE(user.button(window, "Verify"), nullptr);
  const QRegularExpression shown("Request code: (\\S+)");
  QString challenge;
  ASSERT_TRUE(until([&] {
    challenge = shown.match(user.message(window)).captured(1);
    return !challenge.isEmpty();
  })) << user.message(window).toStdString();
  const auto response = server->offlineResponseCode(agentId(), challenge.toStdString());
  ASSERT_TRUE(response) << "not the agent's request code: " << challenge.toStdString();

  ASSERT_TRUE(user.type(window, "WRONGCODE000"));
  user.button(window, "Verify")->click();
  EXPECT_TRUE(until([&] { return showsFailure(window, "Verification code was invalid."); }));
  ASSERT_TRUE(user.type(window, QString::fromStdString(*response).toLower()));
  auto* verify = user.button(window, "Verify");
  ASSERT_NE(verify, nullptr);
  verify->click();
  ASSERT_TRUE(user.dismiss(user.alert("Command-line request approved.")));
  ASSERT_TRUE(until([&] { return !window || !window->isVisible(); }));

  EXPECT_EQ(launch(tool, 3002), "allowed");
  EXPECT_TRUE(qeld->logged("its offline approval was verified here."));
  EXPECT_EQ(launch(tool, 3003), "denied") << "once";
}

// Admin rights asked for from the tray: the request's window sends it to the server, and once
// an administrator approves it until an expiry, the user joins the administrators group of the
// fixture accounts and leaves it when the expiry comes.
TEST_F(TrelvanFlow, AdminRightsAskedForFromTheTrayLastUntilTheServersExpiry) {
  if (!fs::exists("/usr/bin/gpasswd")) GTEST_SKIP() << "gpasswd is not installed";
  ASSERT_TRUE(startTrelvan());
  chooseTrayItem(QString::fromUtf8(qel::QELJITElevatedAccessStartTitle.data(),
                                   qel::QELJITElevatedAccessStartTitle.size()));
  const QPointer<QWidget> window = requestApproval("Approval required", "installing a driver");
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(user.dismiss(user.alert("Approval request submitted.")));

  const auto self = fs::read_symlink("/proc/self/exe");
  const auto id = approvalRequestFor(self);
  ASSERT_TRUE(id) << "Trelvan sent no request";
  // The request's event is stored as qeld reads this program, and Trelvan described it so.
  const auto stored = [&](const std::string& query) {
    for (const auto& entry : fs::recursive_directory_iterator(root.path()))
      if (entry.path().filename() == "QEEvents11.db")
        return testing_support::sqliteTool(entry.path(), query);
    return std::string();
  };
  ASSERT_TRUE(until([&] { return !stored("SELECT FilePath FROM QeAction").empty(); }));
  EXPECT_EQ(stored("SELECT FilePath, PolicyId FROM QeAction"),
            self.string() + "|0E0A0106-7C1D-4E2B-9A55-000000000106\n");
  EXPECT_EQ(stored("SELECT CommandLine FROM QeAction"),
            qel::QELProcInfo::commandLineArgumentsOf(::getpid()).value_or("?") + "\n");
  EXPECT_NE(stored("SELECT COUNT(*) FROM QeActionFileHash"), "0\n");
  EXPECT_EQ(qeld->log().find("JIT Admin Privileges event of"), std::string::npos) << qeld->log();
  const auto groupFile = qeld->accountFolder() / "etc/group";
  const auto isAdministrator = [&] {
    return fileText(groupFile).find("sudo:x:27:root") != std::string::npos;
  };
  EXPECT_FALSE(isAdministrator());
  ASSERT_TRUE(server->approvals().decide(*id, DevApprovalStore::kApproved, inSeconds(20)));
  ASSERT_TRUE(until(isAdministrator)) << "never joined the administrators";
  EXPECT_EQ(server->approvals().consume(*id), 409) << "qeld used the approval up";
  EXPECT_TRUE(OffscreenUser(90s).waitFor([&] { return !isAdministrator(); }))
      << "still an administrator";
  EXPECT_TRUE(qeld->logged("Stopping JIT elevated access for user 'root'"));
}

// A launch behind a sign-in: the window's "Authenticate" signs the user in with the identity
// provider through the loopback flow (the user's browser is curl, named by BROWSER for the
// desktop's opener). A refused sign-in shows the library's error and the launch stays denied;
// a sign-in that succeeds lets the next launch run without a window.
TEST_F(TrelvanFlow, ASignInThroughTheBrowserLetsTheNextLaunchRunAndARefusedOneDenies) {
  devserver::DevIdentityProvider provider(*server, kSignInClient);
  const auto browser = root.path() / "browser";
  testing_support::writeFile(browser, "#!/bin/sh\nexec /usr/bin/curl -sS -L --cacert '" +
                                          server->authority().certificateFile().string() +
                                          "' -o /dev/null \"$1\"\n");
  ::chmod(browser.c_str(), 0755);
  ::setenv("BROWSER", browser.c_str(), 1);
  // The library's error is a fault the window reports.
  expectFault("Authentication failure: error reported by MSAL library");
  ASSERT_TRUE(startTrelvan());
  const auto tool = program("signin", "signed-tool");

  provider.setDenying(true);
  EXPECT_EQ(launch(tool, 4001), "denied");
  const QPointer<QWidget> window = user.messageWindow("Sign in");
  ASSERT_NE(window, nullptr);
  auto* authenticate = user.button(window, "Authenticate");
  ASSERT_NE(authenticate, nullptr);
  authenticate->click();
  ASSERT_TRUE(user.dismiss(
      user.alert("The authentication was not completed because an error was reported by the "
                 "MSAL authentication library.")));
  EXPECT_EQ(provider.tokensIssued(), 0);
  // The panel went when the browser took the focus; the next launch brings it back.
  EXPECT_EQ(launch(tool, 4002), "denied");
  ASSERT_EQ(user.messageWindow("Sign in"), window.data());

  provider.setDenying(false);
  authenticate = user.button(window, "Authenticate");
  ASSERT_NE(authenticate, nullptr) << "a failed sign-in can be tried again";
  authenticate->click();
  ASSERT_TRUE(until([&] { return provider.tokensIssued() == 1; }));
  ASSERT_TRUE(until([&] { return !window || !window->isVisible(); }));
  EXPECT_EQ(launch(tool, 4003), "allowed");
  // The user asked for the sign-in library's own log.
  EXPECT_TRUE(trelvanLogged("MSAL: The token request was answered 200"));
}

// An installer package given to the program goes to qeld's installer flow, and once qeld has
// answered, Trelvan opens it with the Installer (a small test program at its path in the root).
TEST_F(TrelvanFlow, APackageOpenedWithTheProgramReachesQeldsInstallerFlow) {
  const auto opened = root.path() / "installer-opened";
  const auto installer = root / std::string(QELNotificationManager::kInstallerPath);
  testing_support::writeFile(installer,
                             "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + opened.string() + "'\n");
  ::chmod(installer.c_str(), 0755);
  const auto package = root.path() / "opt/packages/tool.pkg";
  testing_support::writeFile(package, "xar!");

  ASSERT_TRUE(startTrelvan({package.string()}));
  EXPECT_TRUE(qeld->logged("Sending install request to exec controller for " + package.string()));
  ASSERT_TRUE(until([&] { return fileText(opened) == package.string() + "\n"; }))
      << "the Installer was not opened with the package";
  EXPECT_TRUE(trelvanLogged("Opening " + package.string() + " with Installer"));
}

// The core daemon rewrites the agent configuration file when what it holds changes, and the
// running Trelvan announces each rewrite to the rest of the application; a change of the file's
// attributes alone (its mode, which qeld puts back) announces nothing.
TEST_F(TrelvanFlow, ARewrittenAgentConfigurationIsAnnouncedAndAnAttributeChangeIsNot) {
  std::atomic<int> announced = 0;
  struct Observation {
    InProcessNotificationCenter& center = InProcessNotificationCenter::defaultCenter();
    std::size_t key = 0;
    ~Observation() { center.removeObserver(key); }
  } observation;
  observation.key = observation.center.addObserver(
      std::string(QELAppDelegate::kAgentConfigurationDidChange), [&announced] { ++announced; });
  ASSERT_TRUE(startTrelvan());
  const auto file = root / std::string(qel::QELDefaultAgentConfigurationPath);
  const auto identity = [&file] {
    struct stat info {};
    ::stat(file.c_str(), &info);
    return std::pair(info.st_ino, info.st_mtim.tv_nsec + info.st_mtim.tv_sec * 1'000'000'000LL);
  };
  const auto settle = [this](std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    this->until([until] { return std::chrono::steady_clock::now() >= until; });
  };

  // Written as the core daemon writes it: a new file renamed over the old one.
  auto values = nlohmann::json::parse(fileText(file));
  values["showMenuBarIcon"] = !values.value("showMenuBarIcon", false);
  const int before = announced;
  const auto written = file.string() + ".new";
  testing_support::writeFile(written, values.dump());
  ::chmod(written.c_str(), 0644);
  ASSERT_EQ(::rename(written.c_str(), file.c_str()), 0);
  EXPECT_TRUE(until([&] { return announced > before; })) << "the rewrite was not announced";
  EXPECT_TRUE(trelvanLogged("The agent configuration file has changed."));

  // A rewrite by the core daemon during the look would be announced: the look is taken again.
  bool looked = false;
  for (int attempt = 0; attempt < 3 && !looked; ++attempt) {
    settle(500ms);
    const auto unchanged = identity();
    const int quiet = announced;
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    settle(1500ms);
    if (identity() != unchanged) continue;
    looked = true;
    EXPECT_EQ(announced, quiet) << "an attribute change was announced";
  }
  EXPECT_TRUE(looked) << "the file was rewritten during every look";
}

}  // namespace
}  // namespace trelvan::testing
