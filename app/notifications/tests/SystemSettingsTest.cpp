// The settings panes of approved settings extensions and the desktop's dialog for a refused
// application, through a recording desktop: a pane opens once the settings application has quit,
// or at once when none runs; only the catalogue's panes open.
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/notifications/tests/ManagerFixture.h"
#include "enforcement/policy/xpc/QELNotifierXPC.h"
#include "platform/ui/RecordingDesktopAutomation.h"
#include "testing/support/FixtureBundle.h"

namespace trelvan {
namespace {

using Notifier = qel::QELNotifierXPC;
using Calls = std::vector<std::string>;

constexpr const char* kTransferReset =
    "/System/Library/ExtensionKit/Extensions/TransferResetExtension.appex";
constexpr const char* kGeneralSettings =
    "/System/Applications/System Settings.app/Contents/PlugIns/GeneralSettings.appex";

// Puts the recording desktop and the small catalogue into the manager, so that a test reads what
// would have been opened or closed from `desktop->calls()`. Programs started again show up in
// `started` instead.
class SystemSettings : public testing::ManagerFixture {
 protected:
  // It hands over members of this class, so it relies on being called after the fixture has been
  // constructed.
  void customize(QELNotificationManager::Dependencies& dependencies) override {
    dependencies.desktop = desktop;
    dependencies.systemSettingsCatalog = catalog;
  }
  // The event of an approved launch of the program, shown and then approved (action code 1).
  void approve(const std::filesystem::path& program, std::uint64_t vnode) {
    auto stored = event(program.string());
    // Callers pass a different number for every approval within a test, so that no two events
    // share a file identity.
    stored.vnode_id = vnode;
    notifier().call(&Notifier::postAdvancedMessage, stored);
    // The action is taken only once the message has its controller. A failed wait leaves this
    // helper but not the calling test, which then goes on to its own checks.
    ASSERT_TRUE(pump([&] { return manager->messageController(*stored.idx) != nullptr; }));
    manager->takeAction(1, *stored.idx);
    // An executor context that has run out of work stays stopped until it is restarted; without
    // this, `poll` would return without running the handlers that the action queued.
    io.restart();
    io.poll();
  }

  testing_support::LogCapture log;
  std::shared_ptr<platform::ui::RecordingDesktopAutomation> desktop =
      std::make_shared<platform::ui::RecordingDesktopAutomation>();
  // The order of these members matters: the bundle is written at `pane`, and the catalogue uses
  // the same path as a key. The catalogue names the bundle, while the events carry the path that
  // `writeBundle` returns.
  std::filesystem::path pane = root.path() / "Extensions/Keyboard.appex";
  std::filesystem::path paneProgram = testing_support::writeBundle(pane, "com.example.keyboard");
  std::map<std::string, std::string> catalog = {
      {pane.string(), "x-settings:keyboard"},
      {kTransferReset, "x-settings:transfer"},
      {kGeneralSettings, "x-settings:general"},
  };
};

// Only version 14 redirects the transfer pane to the general entry; 0 and 15 both give the pane's
// own. A path without an entry gives nullopt.
TEST_F(SystemSettings, APaneIsLookedUpInTheCatalogueAndOnMacOS14TransferResetIsGeneral) {
  const struct {
    int version;
    const char* path;
    std::optional<std::string> url;
  } cases[] = {
      {0, kTransferReset, "x-settings:transfer"},      {15, kTransferReset, "x-settings:transfer"},
      {14, kTransferReset, "x-settings:general"},      {14, kGeneralSettings, "x-settings:general"},
      {14, "/Applications/Other.appex", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " " + c.path);
    // The version is fixed when a manager is created, so each case builds its own instead of using
    // the fixture's.
    QELNotificationManager::Dependencies dependencies;
    dependencies.main = io.get_executor();
    dependencies.control = control;
    dependencies.notifications = center;
    dependencies.sweepInterval = std::chrono::seconds(0);
    dependencies.systemSettingsCatalog = catalog;
    dependencies.macOSMajorVersion = c.version;
    EXPECT_EQ(QELNotificationManager::create(dependencies)->getExtensionForPath(c.path), c.url);
  }
}

TEST_F(SystemSettings, AnApprovedPaneOpensAtOnceWhenNoSettingsApplicationRuns) {
  approve(paneProgram, 0x101);
  // The request to quit is recorded even though nothing runs, and the pane follows without a call
  // to `quitSettings`.
  EXPECT_EQ(desktop->calls(), (Calls{"terminate", "open x-settings:keyboard"}));
  EXPECT_TRUE(started.empty()) << "a pane is no program to start";
  EXPECT_TRUE(log->contains("Dealing with a System Settings pane - '" + paneProgram.string()));
}

TEST_F(SystemSettings, AnApprovedPaneOpensOnceTheRunningSettingsApplicationHasQuit) {
  for (const bool opens : {true, false}) {
    SCOPED_TRACE(opens);
    // Set anew in each round, because the round before ended with the application quitting.
    desktop->setSettingsRunning(true);
    desktop->setPanesOpen(opens);
    // The recorded calls add up over both rounds, so each round compares only what follows this
    // mark: the first covers calls 0 and 1, the second calls 2 and 3.
    const auto before = desktop->calls().size();
    approve(paneProgram, opens ? 0x201 : 0x202);
    EXPECT_EQ(desktop->calls().size(), before + 1) << "asked to quit, nothing opened yet";
    desktop->quitSettings();
    const auto calls = desktop->calls();
    EXPECT_EQ(Calls(calls.begin() + before, calls.end()),
              (Calls{"terminate", "open x-settings:keyboard"}));
    // The log is not cleared between the rounds, but the two messages differ, so the first round's
    // cannot satisfy the second.
    EXPECT_TRUE(log->contains(opens ? "Successfully opened System Settings pane with extension: "
                                      "'x-settings:keyboard'."
                                    : "Could not open System Settings Pane with extension: "
                                      "'x-settings:keyboard'."));
    // The pane was opened once: a second quit opens nothing.
    desktop->quitSettings();
    EXPECT_EQ(desktop->calls().size(), before + 2);
  }
}

TEST_F(SystemSettings, AnApplicationOutsideTheCatalogueIsStartedAgainAndNoPaneOpens) {
  const auto program = testing_support::writeBundle(root.path() / "Apps/Tool.app", "com.ex.tool");
  approve(program, 0x301);
  // The approved program itself is started, and the settings application is not even asked to
  // quit.
  EXPECT_EQ(started, Calls{program.string()});
  EXPECT_TRUE(desktop->calls().empty());
}

// The dialog saying that a refused application cannot be opened is closed for another
// process's application bundle only, never for a copy.
TEST_F(SystemSettings, TheCannotOpenDialogClosesOnlyForAnotherProcesssApplication) {
  const struct {
    const char* what;
    std::function<void(qel::QELStoredEvent&)> shape;
    bool closes;
  } cases[] = {
      {"another process's application", [](auto&) {}, true},
      {"this process's own", [](auto& e) { e.pid = ::getpid(); }, false},
      {"a copy", [](auto& e) { e.operation = qel::EventOperation::fileCopyInstall; }, false},
      {"no application bundle", [](auto& e) { e.appBundle = false; }, false},
  };
  // Raised before each use, so the four cases get 0x401 to 0x404.
  std::uint64_t vnode = 0x400;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto stored = event();
    stored.vnode_id = ++vnode;
    // Set before `shape` runs, so that the last case can take it away again. Each of the other
    // cases changes at most one property of the same event.
    stored.appBundle = true;
    c.shape(stored);
    const auto before = desktop->calls().size();
    notifier().call(&Notifier::postAdvancedMessage, stored);
    // Waiting for the controller shows that the event was handled, which gives the cases expecting
    // no call their meaning.
    ASSERT_TRUE(pump([&] { return manager->messageController(*stored.idx) != nullptr; }));
    const auto calls = desktop->calls();
    EXPECT_EQ(Calls(calls.begin() + before, calls.end()),
              c.closes ? Calls{"close dialog"} : Calls{});
  }
}

}  // namespace
}  // namespace trelvan
