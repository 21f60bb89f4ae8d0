#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "app/notifications/QELNotificationManager.h"
#include "app/notifications/QELNotifierServices.h"
#include "app/windows/tests/RecordingMessagePanel.h"
#include "app/windows/tests/ScriptedSignInLibrary.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/ui/RecordingNotificationCenter.h"
#include "testing/fakeqeld/FakeQeld.h"
#include "testing/support/TestRoot.h"

namespace trelvan::testing {

// A configuration the fixture's table makes an authenticator for.
inline qel::QELAuthenticatorConfiguration signInConfiguration() {
  qel::QELAuthenticatorConfiguration configuration;
  configuration.challengeType = qel::QELAuthenticatorConfiguration::microsoftEntraId;
  configuration.clientId = "client-1";
  configuration.authorityURL = "https://login.example.test/tenant";
  return configuration;
}

// What the manager asked of the application.
class RecordingApp : public AppDelegateHooks {
 public:
  void setJitMode(qel::QELJITMode mode) override {
    calls.push_back(fmt::format("jitMode {}", std::int64_t(mode)));
  }
  void activateJITElevatedAccessUntil(std::optional<Time>) override { calls.push_back("activate"); }
  void updateJitActiveApprovalExpiryDateWith(std::optional<Time>) override {
    calls.push_back("newExpiry");
  }
  void setServiceNowRitmNumber(std::optional<std::string> number) override {
    calls.push_back("ritm " + number.value_or(""));
  }
  void setupUtilityConnection(platform::XpcEndpoint) override { calls.push_back("utility"); }
  void toggleJITMode() override { calls.push_back("toggle"); }
  void applicationDidReceiveUserNotificationDefaultAction() override { calls.push_back("click"); }
  std::vector<std::string> calls;
};

// The manager with a recording notification center, recording panels and a main executor run
// by hand on the test's thread; its answers go over real sockets to a fake control service in
// a test root, which connects back to the manager's notifier endpoint.
class ManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing_support::whyCallerCheckCannotRun()) GTEST_SKIP() << *why;
    const auto trusted = root / std::string(platform::CodeRequirement::kTrustedProgramsFile);
    std::string programs = std::filesystem::read_symlink("/proc/self/exe").string() + "\n";
    for (const auto& program : alsoTrusted) programs += program + "\n";
    testing_support::writeFile(trusted, programs);
    ::chmod(trusted.c_str(), 0644);
    if (useFakeQeld) {
      qeld = testing_support::FakeQeld::serve();
      ASSERT_TRUE(qeld);
    }
    QELNotificationManager::Dependencies dependencies;
    dependencies.main = io.get_executor();
    dependencies.control = control;
    dependencies.notifications = center;
    dependencies.app = app;
    dependencies.windows = [this](std::shared_ptr<qel::QELEventRequest> request) {
      auto record = std::make_shared<PanelRecord>();
      panels.push_back(record);
      auto controller = QELMessageWindowController::initWithEvent(
          request, std::make_unique<RecordingMessagePanel>(record),
          {io.get_executor(), io.get_executor(), nullptr, &authenticators});
      controllers.push_back(controller);
      return controller;
    };
    dependencies.requests = [](qel::QELStoredEvent event) {
      qel::QELEventRequest::Options options;
      options.timers = [](auto, auto) { return nullptr; };
      return qel::QELEventRequest::initWithStoredEvent(std::move(event), options);
    };
    dependencies.startProgram = [this](const std::string& program, std::optional<std::uint64_t>,
                                       const std::vector<std::string>& arguments) {
      started.push_back(program + (arguments.empty() ? "" : " " + arguments.front()));
      return true;
    };
    dependencies.clock = [this] { return now; };
    dependencies.authenticators = &authenticators;
    dependencies.sweepInterval = std::chrono::seconds(0);
    dependencies.jitPolicy = [this] { return jitPolicy; };
    dependencies.jitOneTimeApprovalDuration = [] { return std::chrono::seconds(3600); };
    dependencies.computerName = [] { return std::string("<b>host</b>"); };
    customize(dependencies);
    manager = QELNotificationManager::create(std::move(dependencies));
    auto started = QELNotifierServices::start(manager, false);
    ASSERT_TRUE(started) << started.error();
    services = std::move(*started);
  }
  void TearDown() override {
    services.reset();
    manager.reset();
    if (qeld) qeld->stop();
  }
  virtual void customize(QELNotificationManager::Dependencies&) {}

  // The enforcement service's notifier: the manager's endpoint, handed over as the application
  // does at start-up.
  platform::XpcRemoteProxy notifier() {
    control->send("listen", [endpoint = services->notifierEndpoint()](auto& proxy) {
      proxy.call(&qel::QELDaemonControlXPC::setCopyHelperNotificationListener, endpoint);
    });
    auto proxy = qeld->notifier();
    if (!proxy) throw std::runtime_error("the fake qeld never got a validated notifier");
    return *proxy;
  }
  // Runs the main executor until the condition holds, or a deadline passes: a bound for a hang,
  // not a speed (a flow through the real qeld under a loaded machine's tests took over ten
  // seconds).
  bool pump(const std::function<bool()>& condition,
            std::chrono::milliseconds within = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      io.restart();
      io.poll();
      if (condition()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // The calls the fake control service received once the sender has sent what it was given,
  // a marker behind it has arrived and so has every call awaited; the marker itself left out.
  // The sender opens a connection for each message, and the service may read a later
  // connection's message before an earlier one's: a call a test looks for is awaited.
  std::vector<std::string> sentCalls(std::vector<std::string> awaited = {}) {
    io.restart();
    io.poll();
    const auto before = qeld->calls().size();
    control->send("marker", [](auto& proxy) { proxy.call(&qel::QELDaemonControlXPC::restart); });
    control->waitUntilSent();
    std::sort(awaited.begin(), awaited.end());
    std::vector<std::string> calls;
    const auto arrived = [&] {
      calls = qeld->calls();
      if (calls.size() <= before ||
          std::find(calls.begin() + before, calls.end(), "restart") == calls.end())
        return false;
      auto sorted = calls;
      std::sort(sorted.begin(), sorted.end());
      return std::includes(sorted.begin(), sorted.end(), awaited.begin(), awaited.end());
    };
    EXPECT_TRUE(pump(arrived));
    std::erase(calls, "restart");
    std::erase(calls, "setCopyHelperNotificationListener:");
    return calls;
  }
  static qel::QELStoredEvent event(std::string path = "/usr/local/bin/tool") {
    qel::QELStoredEvent stored;
    stored.filePath = std::move(path);
    stored.vnode_id = 0x0000000100000042;
    stored.pid = 4242;
    stored.parentPid = 77;
    stored.showMessage = true;
    stored.message = "<p>Blocked</p>";
    return stored;
  }

  // Set in a derived fixture's constructor: the real enforcement service instead of the fake,
  // and the programs it runs.
  bool useFakeQeld = true;
  std::vector<std::string> alsoTrusted;

  testing_support::TestRoot root;
  asio::io_context io;
  std::shared_ptr<testing_support::FakeQeld> qeld;
  std::shared_ptr<QELControlSender> control = std::make_shared<QELControlSender>();
  std::shared_ptr<platform::ui::RecordingNotificationCenter> center =
      std::make_shared<platform::ui::RecordingNotificationCenter>();
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  std::vector<std::shared_ptr<PanelRecord>> panels;
  std::vector<std::shared_ptr<QELMessageWindowController>> controllers;
  std::vector<std::string> started;
  std::shared_ptr<const qel::PolicySnapshot> jitPolicy;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  std::shared_ptr<SignInScript> signIn = std::make_shared<SignInScript>();
  QELAuthenticatorTable authenticators{
      QELEntraAuthenticator::Options{ScriptedSignInLibrary::factory(signIn),
                                     [] { return std::chrono::system_clock::now(); }, true}};
  std::shared_ptr<QELNotificationManager> manager;
  std::unique_ptr<QELNotifierServices> services;
};

}  // namespace trelvan::testing
