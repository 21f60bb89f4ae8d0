// The application delegate with the real notification manager, a fake enforcement service over
// real sockets, a recording status item, a fake clock and a scheduler the test fires by hand.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/delegate/QELAppDelegate.h"
#include "app/delegate/WeakAppDelegateHooks.h"
#include "app/notifications/tests/ManagerFixture.h"
#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestRoot.h"

namespace trelvan {
namespace {

using namespace std::chrono_literals;

class RecordingStatusItem : public StatusItem {
 public:
  void show(const StatusMenu& menu) override { shown.push_back(menu); }
  void remove() override { removed = true; }
  std::vector<StatusMenu> shown;
  bool removed = false;
};

// The self-service application's endpoint: every mode update it receives.
class FakeSelfService : public qel::QELJITModeXPCProtocol {
 public:
  void updateJITModeStatusWithMode(std::int64_t mode, std::optional<double> expiry,
                                   std::optional<std::string> ritm) override {
    std::lock_guard lock(mutex);
    updates.push_back(
        fmt::format("{} {} {}", mode, expiry ? "date" : "none", ritm.value_or("none")));
  }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex);
    return updates;
  }
  std::mutex mutex;
  std::vector<std::string> updates;
};

class AppDelegateTest : public testing::ManagerFixture {
 protected:
  void customize(QELNotificationManager::Dependencies& dependencies) override {
    QELAppDelegate::Dependencies app;
    app.main = io.get_executor();
    app.control = control;
    app.makeManager = [this](auto) { return manager; };
    app.statusItem = statusItem;
    app.shouldShowStatusItem = [this] { return showStatusItem; };
    app.clock = [this] { return now; };
    app.schedule = [this](std::chrono::duration<double> delay, std::function<void()> work) {
      auto handle = std::make_shared<int>(0);
      scheduled.push_back({delay, std::move(work), handle});
      return std::shared_ptr<void>(handle);
    };
    app.userName = [] { return std::optional<std::string>("ada"); };
    app.pid = 4321;
    app.openUtilityWindow = [this] { ++utilityWindowsOpened; };
    app.utilityService = false;
    app.notifierWait = 10s;
    app.notifications = &announcements;
    delegate = QELAppDelegate::create(std::move(app));
    // As the delegate makes its own manager: hooks that do not keep the delegate alive.
    dependencies.app = std::make_shared<WeakAppDelegateHooks>(delegate);
  }
  void TearDown() override {
    delegate.reset();
    ManagerFixture::TearDown();
  }
  void start() {
    ASSERT_TRUE(delegate->initApp());
    ASSERT_TRUE(delegate->daemonLink()->waitForLinks(0, 10s));
  }
  // Fires the scheduled work whose delay is the one given (still wanted), once.
  bool fire(std::chrono::duration<double> delay) {
    for (auto& entry : scheduled)
      if (entry.work && std::abs((entry.delay - delay).count()) < 0.5 && !entry.handle.expired()) {
        auto work = std::exchange(entry.work, nullptr);
        work();
        return true;
      }
    return false;
  }
  std::vector<std::string> notificationTexts() {
    io.restart();
    io.poll();
    std::vector<std::string> texts;
    for (const auto& request : center->added()) texts.push_back(request.content.body.value_or(""));
    return texts;
  }
  // An approval until the expiry, granted by the enforcement service: the mode it leaves.
  qel::QELJITMode activate(std::chrono::seconds left) {
    delegate->activateJITElevatedAccessUntil(now + left);
    pump([&] { return delegate->jitMode() == qel::QELJITModeActive; });
    return delegate->jitMode();
  }

  struct Scheduled {
    std::chrono::duration<double> delay;
    std::function<void()> work;
    std::weak_ptr<int> handle;
  };
  std::shared_ptr<RecordingStatusItem> statusItem = std::make_shared<RecordingStatusItem>();
  bool showStatusItem = true;
  std::vector<Scheduled> scheduled;
  int utilityWindowsOpened = 0;
  InProcessNotificationCenter announcements;
  std::shared_ptr<QELAppDelegate> delegate;
};

TEST_F(AppDelegateTest, StartUpLinksTheEnforcementServiceAndLinksAgainAfterASessionSwitch) {
  start();
  auto calls = qeld->waitForCalls(2);
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"resetLoginProcessingDelay",
                                             "setCopyHelperNotificationListener:"}));
  // A second start-up call does nothing.
  ASSERT_TRUE(delegate->initApp());

  // Another user takes the console: the link goes, and comes back with the login. (A restart
  // of the real enforcement service is the Trelvan program's test with qeld.)
  delegate->sessionDidBecomeActive(false);
  delegate->sessionDidBecomeActive(true);
  ASSERT_TRUE(delegate->daemonLink()->waitForLinks(1, 20s));
  EXPECT_EQ(qeld->waitForCalls(3).back(), "setCopyHelperNotificationListener:");
}

// Once an upgrade replaced the application's code, which the enforcement service may refuse
// until the application has started anew, the application says so once and keeps linking: a
// link that ends is attempted again as before.
TEST_F(AppDelegateTest, LinksAreStillAttemptedOnceTheApplicationsCodeWasReplaced) {
  testing_support::LogCapture log;
  start();
  ASSERT_TRUE(delegate->daemonLink()->waitForLinks(0, 20s));
  delegate->daemonLink()->codeReplaced();
  delegate->daemonLink()->codeReplaced();

  delegate->sessionDidBecomeActive(false);
  delegate->sessionDidBecomeActive(true);
  EXPECT_TRUE(delegate->daemonLink()->waitForLinks(1, 20s)) << "no new link was attempted";
  EXPECT_EQ(qeld->waitForCalls(3).back(), "setCopyHelperNotificationListener:");
  std::size_t notices = 0;
  for (const auto& line : log->lines())
    if (line.message.find("refuses this program until it has started anew") != std::string::npos)
      ++notices;
  EXPECT_EQ(notices, 1u);
}

// Link attempts the enforcement service does not take (it restarts, or refuses this program)
// follow each other; that is said once, and never as a fault.
TEST_F(AppDelegateTest, AttemptsTheServiceDoesNotTakeAreSaidOnceAndNoFault) {
  testing_support::LogCapture log;
  start();
  ASSERT_TRUE(delegate->daemonLink()->waitForLinks(0, 120s));
  // What the start sends goes first: the refusals below are those of the link alone.
  control->waitUntilSent();
  // The test program is no agent program any more: the service refuses every new connection.
  testing_support::writeFile(root / std::string(platform::CodeRequirement::kTrustedProgramsFile),
                             "");
  delegate->sessionDidBecomeActive(false);
  delegate->sessionDidBecomeActive(true);
  const auto untaken = [&] {
    std::size_t count = 0;
    for (const auto& line : log->lines())
      if (line.message.find("did not take the link") != std::string::npos) ++count;
    return count;
  };
  ASSERT_TRUE(pump([&] { return untaken() > 0; }));
  // Another attempt or two, refused in turn.
  std::this_thread::sleep_for(3s);
  control->waitUntilSent();
  EXPECT_EQ(untaken(), 1u);
  for (const auto& line : log->lines()) {
    if (line.category == "appdelegate" || line.category == "notificationmanager") {
      EXPECT_LT(line.level, platform::LogLevel::Warning) << line.message;
    }
  }
}

TEST_F(AppDelegateTest, GrantedRightsCountDownWarnAndEndAtTheEnforcementService) {
  start();
  delegate->setJitMode(qel::QELJITModeRequested);  // no request policy: back to off
  EXPECT_EQ(delegate->jitMode(), qel::QELJITModeOff);

  ASSERT_EQ(activate(600s), qel::QELJITModeActive);
  const auto calls = sentCalls({"activateJITElevatedAccessForUser: ada 4321 600"});
  EXPECT_NE(std::find(calls.begin(), calls.end(), "activateJITElevatedAccessForUser: ada 4321 600"),
            calls.end());
  EXPECT_EQ(statusItem->shown.back(),
            (StatusMenu{"Remove JIT Admin Privileges (expire in 00:10:00)", true,
                        "JIT Admin Privileges expire in 00:10:00"}));

  // The countdown: a tick a minute later shows the time left.
  now += 60s;
  ASSERT_TRUE(fire(1s));
  EXPECT_EQ(statusItem->shown.back().jitTitle, "Remove JIT Admin Privileges (expire in 00:09:00)");
  // Warnings at five and two minutes before the end.
  ASSERT_TRUE(fire(300s));
  ASSERT_TRUE(fire(480s));
  // The end: the rights end at the enforcement service, and the user hears of it.
  now += 600s;
  ASSERT_TRUE(fire(1s));
  EXPECT_EQ(delegate->jitMode(), qel::QELJITModeOff);
  EXPECT_EQ(statusItem->shown.back(), (StatusMenu{"Request JIT Admin Privileges...", true, {}}));
  const auto ended = sentCalls({"endJITElevatedAccessForUser: ada 4321"});
  EXPECT_EQ(ended.back(), "endJITElevatedAccessForUser: ada 4321");
  const auto texts = notificationTexts();
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(std::vector(texts.end() - 3, texts.end()),
            (std::vector<std::string>{
                "You have less than 5 minutes remaining until JIT Admin Privileges end.",
                "You have less than 2 minutes remaining until JIT Admin Privileges end.",
                "JIT Admin Privileges have ended."}));
}

TEST_F(AppDelegateTest, WarningsFollowTheTimeLeftAndAChangedExpiry) {
  start();
  ASSERT_EQ(activate(180s), qel::QELJITModeActive);
  EXPECT_FALSE(fire(-120s));  // nothing five minutes before
  ASSERT_TRUE(std::any_of(scheduled.begin(), scheduled.end(),
                          [](const auto& s) { return std::abs((s.delay - 60s).count()) < 0.5; }));
  // The administrator moves the expiry: the old date's warnings stay silent.
  auto& stale = *std::find_if(scheduled.begin(), scheduled.end(), [](const auto& s) {
    return std::abs((s.delay - 60s).count()) < 0.5;
  });
  auto staleWork = stale.work;
  const auto before = notificationTexts().size();
  delegate->updateJitActiveApprovalExpiryDateWith(now + 900s);
  staleWork();
  EXPECT_EQ(notificationTexts().size(), before);
  EXPECT_EQ(sentCalls({"updateJitActiveApprovalAccessTimeWith: 900"}).back(),
            "updateJitActiveApprovalAccessTimeWith: 900");
}

TEST_F(AppDelegateTest, RefusedOrUnusableGrantsEndTheRequestWithTheirNotification) {
  start();
  const struct {
    const char* name;
    std::chrono::seconds left;
    bool qeldGrants;
    std::string text;
  } cases[] = {
      {"refused", 600s, false,
       "JIT Admin Privileges have not been granted. Please contact your administrator."},
      {"past", -5s, true,
       "JIT Admin Privileges have not been granted because of an error. Please contact your "
       "administrator."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qeld->jitActivationAnswer = c.qeldGrants;
    delegate->activateJITElevatedAccessUntil(now + c.left);
    ASSERT_TRUE(pump([&] {
      const auto texts = notificationTexts();
      return !texts.empty() && texts.back() == c.text;
    }));
    EXPECT_EQ(delegate->jitMode(), qel::QELJITModeOff);
  }
  // Revoked while active: the rights end, and the mode is off again.
  qeld->jitActivationAnswer = true;
  ASSERT_EQ(activate(600s), qel::QELJITModeActive);
  delegate->setJitMode(qel::QELJITModeRevoked);
  EXPECT_EQ(delegate->jitMode(), qel::QELJITModeOff);
  EXPECT_EQ(notificationTexts().back(),
            "JIT Admin Privileges have been revoked by your administrator.");
  EXPECT_EQ(sentCalls({"endJITElevatedAccessForUser: ada 4321"}).back(),
            "endJITElevatedAccessForUser: ada 4321");
}

TEST_F(AppDelegateTest, EveryMenuChangeReachesTheSelfServiceApplication) {
  start();
  auto selfService = std::make_shared<FakeSelfService>();
  auto listener = platform::XpcListener::anonymous();
  ASSERT_TRUE(listener);
  auto server = qel::QELXPCConnection::initServer(std::move(*listener));
  server->setExportedObject<qel::QELJITModeXPCProtocol>(selfService);
  ASSERT_TRUE(server->resume());
  delegate->setupUtilityConnection(server->listenerObject()->endpoint());
  ASSERT_TRUE(
      pump([&] { return selfService->received() == std::vector<std::string>{"0 none none"}; }));
  delegate->setJitMode(qel::QELJITModeRequested);
  delegate->setServiceNowRitmNumber("RITM0042");
  ASSERT_TRUE(pump([&] { return selfService->received().size() == 3; }));
  EXPECT_EQ(selfService->received().back(), "0 none RITM0042");
  server->invalidate();
}

// A change of the configuration file is announced in the process and the status item follows
// its setting; a change of the file's owner or mode alone is not a change.
TEST_F(AppDelegateTest, AConfigurationChangeIsAnnouncedAndTheStatusItemFollowsItsSetting) {
  int announced = 0;
  announcements.addObserver(std::string(QELAppDelegate::kAgentConfigurationDidChange),
                            [&] { ++announced; });
  showStatusItem = false;
  start();
  EXPECT_TRUE(statusItem->shown.empty());
  showStatusItem = true;
  delegate->agentConfigurationFileChanged(QELAppDelegate::kAttributesChanged);
  EXPECT_FALSE(pump([&] { return !statusItem->shown.empty(); }, 200ms));
  EXPECT_EQ(announced, 0);
  delegate->agentConfigurationFileChanged(2);  // written
  EXPECT_EQ(announced, 1);
  ASSERT_TRUE(pump([&] { return statusItem->shown.size() == 1; }));
  showStatusItem = false;
  delegate->agentConfigurationFileChanged(0);  // the watch began
  ASSERT_TRUE(pump([&] { return statusItem->removed; }));
  EXPECT_EQ(announced, 2);
}

TEST_F(AppDelegateTest, AReopenSkipsANotificationClick) {
  start();
  delegate->applicationDidReceiveUserNotificationDefaultAction();
  EXPECT_FALSE(delegate->applicationShouldHandleReopen(false));
  EXPECT_EQ(utilityWindowsOpened, 0);
  EXPECT_FALSE(delegate->applicationShouldHandleReopen(false));
  EXPECT_EQ(utilityWindowsOpened, 1);
}

// The start-up names the first dependency it was not given.
TEST(AppDelegateDependencies, TheFirstMissingOneIsNamed) {
  asio::io_context io;
  const auto complete = [&io] {
    QELAppDelegate::Dependencies app;
    app.main = io.get_executor();
    app.control = std::make_shared<QELControlSender>();
    app.makeManager = [](auto) { return nullptr; };
    app.statusItem = std::make_shared<RecordingStatusItem>();
    app.shouldShowStatusItem = [] { return false; };
    app.openUtilityWindow = [] {};
    app.openAboutBox = [] {};
    return app;
  };
  EXPECT_EQ(complete().missing(), std::nullopt);
  const struct {
    std::function<void(QELAppDelegate::Dependencies&)> remove;
    const char* named;
  } cases[] = {
      {[](auto& d) { d.main = {}; }, "main executor"},
      {[](auto& d) { d.control = nullptr; }, "control sender"},
      {[](auto& d) { d.makeManager = nullptr; }, "notification manager factory"},
      {[](auto& d) { d.statusItem = nullptr; }, "status item"},
      {[](auto& d) { d.shouldShowStatusItem = nullptr; }, "status item setting"},
      {[](auto& d) { d.clock = nullptr; }, "clock"},
      {[](auto& d) { d.openUtilityWindow = nullptr; }, "self-service opener"},
      {[](auto& d) { d.openAboutBox = nullptr; }, "About box"},
  };
  for (const auto& c : cases) {
    auto app = complete();
    c.remove(app);
    EXPECT_EQ(app.missing(), std::string("the application delegate's ") + c.named);
  }
}

// A second application of the same user finds the utility service taken.
TEST(AppDelegateUtilityService, ASecondStartFindsTheServiceTaken) {
  testing_support::TempDir runtime("zvruntime");
  ::chmod(runtime.path().c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  const auto make = [] {
    QELAppDelegate::Dependencies app;
    static asio::io_context io;
    app.main = io.get_executor();
    app.control = std::make_shared<QELControlSender>();
    app.makeManager = [](std::shared_ptr<AppDelegateHooks> hooks) {
      QELNotificationManager::Dependencies dependencies;
      dependencies.main = io.get_executor();
      dependencies.notifications = std::make_shared<platform::ui::RecordingNotificationCenter>();
      dependencies.app = std::move(hooks);
      dependencies.sweepInterval = 0s;
      return QELNotificationManager::create(std::move(dependencies));
    };
    app.notifierWait = 100ms;
    return QELAppDelegate::create(std::move(app));
  };
  auto first = make();
  ASSERT_TRUE(first->initApp());
  auto second = make();
  const auto started = second->initApp();
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().taken);
  EXPECT_NE(started.error().reason.find("is taken by another process"), std::string::npos);
}

}  // namespace
}  // namespace trelvan
