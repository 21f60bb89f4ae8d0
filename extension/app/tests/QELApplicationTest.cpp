#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/config/names/Constants.h"
#include "enforcement/execution/QELAuthorizationDBManager.h"
#include "enforcement/execution/QELExecutionController.h"
#include "enforcement/execution/QELJITDatabase.h"
#include "enforcement/execution/jit/tests/JITTestDoubles.h"
#include "enforcement/policy/config/QELConfigurator.h"
#include "enforcement/policy/log/LogMessage.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "enforcement/policy/xpc/QELDaemonControlXPC.h"
#include "enforcement/policy/xpc/QELXPCConnection.h"
#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "extension/app/QELApplication.h"
#include "extension/control/QELDaemonControlController.h"
#include "platform/authorization/linux/PlistAuthorizationDatabase.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/directory/AdministratorsGroup.h"
#include "platform/directory/RecordingDirectory.h"
#include "platform/endpointsecurity/scripted/ScriptedClient.h"
#include "platform/process/scripted/ScriptedProcessLister.h"
#include "platform/system/scripted/ScriptedConsoleUser.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestRoot.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

// The system's watches of files, each opened only once let through: until then the
// configuration's first load cannot begin.
class GatedFileWatchService final : public platform::FileWatchService {
 public:
  std::expected<std::unique_ptr<platform::FileWatch>, std::error_code> watch(
      const std::filesystem::path& file) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
    lock.unlock();
    return system_->watch(file);
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void letThrough() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::shared_ptr<platform::FileWatchService> system_ = platform::FileWatchService::system();
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
};

// The application in this process on a scripted event client and console user, with the
// configuration in a test root and short watcher pauses; the main loop runs on a thread.
class QELApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configureLogMessageForTesting({"qeld", "--debug"});
    std::filesystem::create_directories(configFile.parent_path());
    writeConfiguration(R"({"loginProcessingDelaySeconds": 45})");
    QELApplication::Dependencies dependencies;
    dependencies.clientFactory = [this](platform::es::Client::Handler handler)
        -> std::expected<std::unique_ptr<platform::es::Client>, platform::es::NewClientResult> {
      auto scripted = std::make_unique<platform::es::ScriptedClient>(
          std::move(handler), platform::es::ClientOptions{60s, 1024},
          std::make_shared<platform::es::FakeClock>());
      client = scripted.get();
      return scripted;
    };
    dependencies.consoleUser = consoleUser;
    dependencies.fileWatchService = watches;
    dependencies.fileWatcherSettings = QELFileWatcher::Settings{50ms, 200ms};
    dependencies.watchdogSettings = QELWatchdog::Settings{std::chrono::seconds(3600)};
    directory->addUser("zz-ada", 4242, 4242);
    directory->addUser("zz-cy", 4244, 4244);
    directory->addGroup(platform::AdministratorsGroup::localName(), 27);
    dependencies.jit.directory = directory;
    dependencies.jit.store = QELJITDatabase::create(scratch / "jit.db");
    dependencies.jit.processRunning = [](std::int32_t) { return true; };
    dependencies.exitProcess = [this](int status) { exits.push_back(status); };
    dependencies.now = [] { return std::int64_t{1'000'000}; };
    safariLister->setRunning("Safari", true);
    dependencies.controller.safariSweep.processLister = safariLister;
    dependencies.controller.safariSweep.scheduler = sweepClock;
    dependencies.controller.safariSweep.installedAppexPaths = [this](std::uint32_t uid) {
      sweptUids.push_back(uid);
      return std::vector<std::string>{};
    };
    application = QELApplication::create(mainLoop, std::move(dependencies));
    ASSERT_TRUE(application);
    application->start();
    application->watchConsoleUserAndStartWatchdog();
    loop = std::thread([this] { mainLoop.run(); });
  }

  void TearDown() override {
    watches->letThrough();
    work.reset();
    mainLoop.stop();
    if (loop.joinable()) loop.join();
    application.reset();
  }

  void writeConfiguration(const std::string& text) {
    const auto temporary = configFile.string() + ".new";
    std::ofstream(temporary) << text;
    ::chmod(temporary.c_str(), 0644);
    std::filesystem::rename(temporary, configFile);
  }

  // Waits until the condition holds, or a few seconds.
  template <typename Condition>
  // As long as a test waits for anything: a loaded machine may take seconds for a reload.
  bool eventually(Condition condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (condition()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return condition();
  }

  testing_support::TestRoot root;
  testing_support::TempDir scratch;
  testing_support::LogCapture log;
  std::shared_ptr<platform::RecordingDirectory> directory =
      std::make_shared<platform::RecordingDirectory>();
  std::filesystem::path configFile = root / QELDefaultAgentConfigurationPath;
  std::shared_ptr<platform::ScriptedConsoleUser> consoleUser =
      std::make_shared<platform::ScriptedConsoleUser>();
  platform::es::ScriptedClient* client = nullptr;
  std::shared_ptr<GatedFileWatchService> watches = std::make_shared<GatedFileWatchService>();
  asio::io_context mainLoop;
  asio::executor_work_guard<asio::io_context::executor_type> work{mainLoop.get_executor()};
  std::thread loop;
  std::vector<int> exits;
  // Safari runs; the sweep's timers move only when a test says.
  std::shared_ptr<platform::ScriptedProcessLister> safariLister =
      std::make_shared<platform::ScriptedProcessLister>();
  std::shared_ptr<jit_testing::FakeClock> sweepClock = std::make_shared<jit_testing::FakeClock>();
  std::vector<std::uint32_t> sweptUids;
  std::unique_ptr<QELApplication> application;
};

// The first captured line that holds the text, or the end.
std::vector<platform::CapturedLogLine>::const_iterator firstLineWith(
    const std::vector<platform::CapturedLogLine>& lines, std::string_view text) {
  return std::find_if(lines.begin(), lines.end(), [&](const auto& line) {
    return line.message.find(text) != std::string::npos;
  });
}

// The first policy load has not begun when the application starts.
class QELApplicationFirstLoadTest : public QELApplicationTest {
 protected:
  void SetUp() override {
    watches->close();
    QELApplicationTest::SetUp();
  }
};

// Until the first policy set has loaded no launch is subscribed to: each would otherwise be
// answered "no policies" and run, however long the load takes.
TEST_F(QELApplicationFirstLoadTest, LaunchesAreSubscribedOnlyOnceThePolicySetHasLoaded) {
  ASSERT_TRUE(eventually([&] { return log->contains("Waiting for the first policy load"); }));
  EXPECT_TRUE(client->subscriptions().empty());
  watches->letThrough();
  ASSERT_TRUE(eventually([&] { return !client->subscriptions().empty(); }));
  const auto lines = log->lines();
  const auto at = [&](std::string_view text) { return firstLineWith(lines, text); };
  ASSERT_NE(at("Finished reloading agent configuration"), lines.end());
  EXPECT_LT(at("Finished reloading agent configuration"), at("ESM - Muting events"));
}

// A sudo question waits for the first policy set as launches do, instead of being answered
// "no policy" at once.
TEST_F(QELApplicationFirstLoadTest, ASudoQuestionIsAnsweredOnlyOnceThePolicySetHasLoaded) {
  std::promise<std::int64_t> answered;
  auto answer = answered.get_future();
  std::thread sudo([&] {
    application->controlController()->evaluateSudoCommand(
        DecisionMessage{},
        [&](std::int64_t value, std::optional<QELStoredEvent>) { answered.set_value(value); });
  });
  ASSERT_TRUE(eventually(
      [&] { return log->contains("Waiting for the first policy load before answering sudo."); }));
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
  watches->letThrough();
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
  sudo.join();
  const auto lines = log->lines();
  const auto at = [&](std::string_view text) { return firstLineWith(lines, text); };
  ASSERT_NE(at("Finished reloading agent configuration"), lines.end());
  EXPECT_LT(at("Finished reloading agent configuration"), at("evaluateCommandLine: invoking"));
}

TEST_F(QELApplicationTest, StartingWhileSafariRunsSweepsOnceForTheConsoleUser) {
  const auto& sweep = application->execController()->safariSweep();
  sweepClock->advance(0);
  EXPECT_EQ(safariLister->asked(), 1);
  EXPECT_EQ(sweep->generation(), 1u);
  consoleUser->setConsoleUser({"zz-ada", 4242, 4242});
  sweepClock->advance(4);
  EXPECT_EQ(sweptUids, std::vector<std::uint32_t>{4242});
  // Nothing to disable and no user application: the sweep ends at once, and only once.
  EXPECT_FALSE(sweep->inFlight());
  sweepClock->advance(90);
  EXPECT_EQ(sweep->generation(), 1u);
  EXPECT_EQ(safariLister->asked(), 1);
}

TEST_F(QELApplicationTest, ARenamedConfigurationReloadsOnceAndAModeChangeOnlyRepairs) {
  const auto reloads = [&] { return log->count("Config file changed, reloading."); };
  // Listening clears the cache, and so does the reload at the watch's start.
  ASSERT_TRUE(eventually([&] { return reloads() == 1; }));
  ASSERT_TRUE(eventually([&] { return client->cacheClears() == 2; }));
  writeConfiguration(R"({"loginProcessingDelaySeconds": 46})");
  EXPECT_TRUE(eventually([&] { return reloads() == 2; }));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(reloads(), 2u);
  EXPECT_EQ(client->cacheClears(), 3u);

  if (::geteuid() != 0) GTEST_SKIP() << "giving the file back to root needs root";
  ::chmod(configFile.c_str(), 0600);
  EXPECT_TRUE(eventually([&] {
    struct stat info {};
    ::stat(configFile.c_str(), &info);
    return (info.st_mode & 0777) == 0644;
  }));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(reloads(), 2u);
}

TEST_F(QELApplicationTest, ConsoleUserChangesSetTheDelayAndEmptyTheTables) {
  ASSERT_TRUE(eventually([&] { return log->count("Config file changed, reloading.") == 1; }));
  // Once the first load has finished (the service subscribes after it), nothing of the load can
  // still set the delay over the one the change below sets.
  ASSERT_TRUE(eventually([&] { return !client->subscriptions().empty(); }));
  auto& controller = *application->execController();
  {
    auto& targets = controller.advancedMessageActionTargets();
    std::lock_guard lock(targets.mutex);
    targets.value.emplace("/usr/bin/held", nullptr);
  }
  {
    auto& candidates = controller.candidates();
    std::lock_guard lock(candidates.mutex);
    candidates.value.emplace("/tmp/a.app", nullptr);
  }
  consoleUser->setConsoleUser({"zz-bob", 4243, 4243});
  EXPECT_TRUE(eventually([&] { return controller.loginProcessingDelay() == 1'000'045; }));
  EXPECT_TRUE(controller.advancedMessageActionTargets().value.empty());
  EXPECT_TRUE(controller.candidates().value.empty());
  EXPECT_TRUE(log->contains("Purged all candidates. Current count {0}."));
  consoleUser->setConsoleUser({});
  EXPECT_TRUE(eventually([&] { return controller.loginProcessingDelay() == 0; }));
  EXPECT_TRUE(log->contains("Console user name changed 'loginwindow'."));
}

TEST_F(QELApplicationTest, RequestKindsEndTheProcessWithTheirStatus) {
  DecisionMessage shutdown;
  shutdown.type = DecisionMessage::kTypeShutdown;
  application->evaluate(shutdown);
  DecisionMessage unknown;
  unknown.type = 99;
  application->evaluate(unknown);
  EXPECT_EQ(exits, (std::vector<int>{0, 1}));
  EXPECT_TRUE(log->contains("Received decision request without a valid action: 99"));
}

TEST_F(QELApplicationTest, ExitsAndConsoleUserChangesEndJustInTimeMemberships) {
  // Exits reach the service once it subscribed, after its first policy load.
  ASSERT_TRUE(eventually([&] { return !client->subscriptions().empty(); }));
  auto& jit = *application->jitManager();
  const auto admin = platform::AdministratorsGroup::localName();
  const auto exit = [&](pid_t pid, const std::string& path) {
    platform::es::ProcessRecord process{pid, 1, 0, 0, {}};
    process.executable.path = path;
    client->deliver(platform::es::EventType::NotifyExit, process, platform::es::ExitEvent{});
  };
  // An installer keeps its membership past its exit; any other process gives it up.
  ASSERT_TRUE(jit.manageUser("zz-ada", 5001, "admin", 1, 3600));
  ASSERT_TRUE(jit.manageUser("zz-cy", 5003, "admin", 1, 3600));
  // Every exit gives up the rights managed for its pid.
  auto& controller = *application->execController();
  controller.addRight("com.example.app", 5001);
  controller.addRight("com.example.app", 5003);
  exit(5001, "/usr/sbin/INSTALLER");
  exit(5003, "/usr/bin/other");
  EXPECT_TRUE(
      eventually([&] { return directory->members(admin) == std::vector<std::string>{"zz-ada"}; }));
  EXPECT_TRUE(eventually([&] {
    return !controller.evaluateRight("com.example.app", 5001) &&
           !controller.evaluateRight("com.example.app", 5003);
  }));
  consoleUser->setConsoleUser({"zz-bob", 4243, 4243});
  EXPECT_TRUE(eventually([&] { return directory->members(admin).empty(); }));
}

// An orderly stop takes no control call once it began: the connections the service let in are
// closed, so a call made after the stop fails at once instead of starting and being cut off by
// the exit, and no new connection is taken.
TEST_F(QELApplicationTest, AStopTakesNoMoreControlCalls) {
  if (auto why = testing_support::whyCallerCheckCannotRun()) GTEST_SKIP() << *why;
  const auto trusted = root / platform::CodeRequirement::kTrustedProgramsFile;
  testing_support::writeFile(trusted,
                             std::filesystem::read_symlink("/proc/self/exe").string() + "\n");
  ::chmod(trusted.c_str(), 0644);
  const auto connect = [] {
    auto connection = QELXPCConnection::initClient(QELXPCControlInterface::serviceId(), true);
    connection->setRemoteInterface(QELXPCControlInterface::controlInterface());
    return connection;
  };
  const auto answered = [](QELXPCConnection& connection) {
    auto proxy = connection.synchronousRemoteObjectProxy();
    bool answer = false;
    if (proxy)
      proxy->call(&QELDaemonControlXPC::isSudoUser, std::string("nobody"), std::string("none"),
                  [&](bool) { answer = true; });
    return answer;
  };
  const auto before = connect();
  ASSERT_TRUE(before->resume());
  ASSERT_TRUE(answered(*before));

  application->stop();
  EXPECT_FALSE(answered(*before));
  EXPECT_FALSE(connect()->resume());
}

// The rights manager is made and registered at start, which writes the agent right into the
// rights database under the root, and follows every configuration change: a legacy install
// right left by an older agent is retired at the next one.
TEST_F(QELApplicationTest, TheRightsManagerWritesTheAgentRightAndFollowsConfigurationChanges) {
  const platform::PlistAuthorizationDatabase rights;
  EXPECT_EQ(rights.rightGet(std::string(QELAuthorizationDBManager::kAgentRight)).value(),
            QELAuthorizationDBManager::agentRightDefinition());
  EXPECT_EQ(ServiceContainer::getService<QELAuthorizationDBManager>(),
            application->authorizationDBManager());
  ASSERT_TRUE(eventually([&] { return log->count("Config file changed, reloading.") == 1; }));

  const auto legacy = root / (std::string(zv::Constants::Directory::defaultAgentDirectoryPath) +
                              "/" + std::string(QELAuthorizationDBManager::kLegacyInstallRight));
  std::filesystem::create_directories(legacy.parent_path());
  testing_support::writeFile(legacy, "legacy");
  writeConfiguration(R"({"loginProcessingDelaySeconds": 47})");
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(legacy); }));
  EXPECT_TRUE(log->contains("Removing legacy 'system.install.software' managed right."));
}

}  // namespace
}  // namespace qel
