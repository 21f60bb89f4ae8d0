/*
 * Drives the daemon's control service over its socket and checks what each call leads to: answers
 * to held launches, notifications, stored events, a script run, an exit. Calls come from the fake
 * user application, a child process steered by text lines, or from the plug-in client. The fixture
 * builds the event provider; a test then sets what the service's options read, calls startServer
 * and only after that connects a caller. A closing sync makes the log, the database and the
 * scripted client ready to be looked at. Services a test registers in the process-wide container
 * are taken out again at its end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/config/util/Base64.h"
#include "base/config/util/Hexadecimal.h"
#include "enforcement/execution/QELEventController.h"
#include "enforcement/execution/QELExecutionController.h"
#include "enforcement/execution/QELJITDatabase.h"
#include "enforcement/execution/jit/QELJITManager.h"
#include "enforcement/execution/notification/QELNotificationQueue.h"
#include "enforcement/policy/log/LogMessage.h"
#include "enforcement/policy/records/QELFileInfo.h"
#include "enforcement/policy/records/QELUserInfo.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "enforcement/policy/xpc/QELXPCConnection.h"
#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "extension/control/QELDaemonControlController.h"
#include "extension/control/QELMaintenanceTask.h"
#include "extension/endpointsecurity/QELEndpointSecurityManager.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/directory/AdministratorsGroup.h"
#include "platform/directory/RecordingDirectory.h"
#include "platform/endpointsecurity/scripted/ScriptedClient.h"
#include "testing/fakeplugin/FakePluginClient.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/SqliteTool.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestRoot.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using platform::es::EventType;
using platform::es::ExecEvent;
using platform::es::ProcessRecord;
using platform::es::ScriptedClient;

// The control service in this process over its real socket, with a scripted event client whose
// launches all stay held, and the fake user application as its caller.
class QELDaemonControlServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from SetUp at once and the test body is not run, yet TearDown still is, so
    // TearDown has to cope with members that were not set up, such as a null server.
    if (auto why = testing_support::whyCallerCheckCannotRun()) GTEST_SKIP() << *why;
    configureLogMessageForTesting({"qeld", "--debug"});
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    // One program path per line. This test binary is listed beside the fake application because
    // the plug-in tests call the service from this very process.
    const auto trusted = root / platform::CodeRequirement::kTrustedProgramsFile;
    testing_support::writeFile(trusted,
                               std::string(ZV_FAKE_USER_APP) + "\n" + self.string() + "\n");
    ::chmod(trusted.c_str(), 0644);

    QELEndpointSecurityManager::Options options;
    // Both dispatchers run the task on the calling thread, so the provider has taken an event in
    // by the time the scripted client's deliver returns, and launch() needs no waiting after it.
    options.authDispatch = [](std::function<void()> task) { task(); };
    options.notifyDispatch = [](std::function<void()> task) { task(); };
    provider = QELEndpointSecurityManager::create(
        [this](platform::es::Client::Handler handler)
            -> std::expected<std::unique_ptr<platform::es::Client>, platform::es::NewClientResult> {
          auto scripted = std::make_unique<ScriptedClient>(
              std::move(handler), platform::es::ClientOptions{60s, 1024},
              std::make_shared<platform::es::FakeClock>());
          // A bare pointer for the test, taken before the return moves the owner away; it is valid
          // only as long as the provider keeps the client.
          client = scripted.get();
          return scripted;
        },
        {}, options);
    // The handler drops every request, so no policy decision releases a launch: what answers it in
    // these tests is a response that arrives through the control service.
    provider->listenForDecisionRequests([](DecisionMessage) {});
  }

  void TearDown() override {
    if (server) server->invalidate();
  }

  // Called by each test and not by SetUp, since events and jitGrants are read here once: setting
  // them afterwards would not reach the service. Without requirements the connection keeps its own
  // list.
  void startServer(std::optional<std::vector<platform::CodeRequirement>> requirements = {}) {
    QELDaemonControlController::Options options;
    // Records the status in place of ending the process, which would take the whole test run with
    // it.
    options.exitProcess = [this](int status) { exits.push_back(status); };
    if (events) options.eventStore = [this] { return events.get(); };
    options.jitGrants = jitGrants;
    controller = std::make_shared<QELDaemonControlController>(provider, helperQueue,
                                                              authPluginQueue, options);
    server = QELXPCConnection::initServer(QELXPCControlInterface::serviceId());
    // The requirements and the exported object are in place before resume, so that no caller can
    // meet a service that still lacks them.
    if (requirements) server->setPlatformRequirements(*requirements);
    server->setExportedObject<QELDaemonControlXPC>(controller);
    ASSERT_TRUE(server->resume());
  }

  std::unique_ptr<testing_support::ChildProcess> startApp(
      const std::string& program = ZV_FAKE_USER_APP) {
    auto app = std::make_unique<testing_support::ChildProcess>(
        std::vector<std::string>{program},
        std::vector<std::string>{"ZV_ROOT=" + root.path().string()});
    return app;
  }

  // Sends the commands and waits until the service has handled them.
  void send(testing_support::ChildProcess& app, const std::string& commands) {
    // The child prints "sync" back once all before it is done. Lines printed earlier go to output,
    // which keeps growing over several sends in one test. A failed assertion leaves only this
    // function, not the calling test.
    ASSERT_TRUE(app.write(commands + "\nsync\n"));
    for (;;) {
      auto line = app.readLine();
      ASSERT_TRUE(line) << app.standardError();
      if (*line == "sync") return;
      output.push_back(*line);
    }
  }

  // The process is both the sender and the target of the event, as an exec keeps its pid. The pid
  // and inode given here are what a "respond" line names: launch(4101, 11) is answered by "respond
  // 20 11 4101".
  platform::es::MessageRef launch(pid_t pid, std::uint64_t inode) {
    ExecEvent exec;
    exec.target = ProcessRecord{pid, 1, 1000, 1000, {}};
    exec.target.executable.path = "/usr/bin/held";
    exec.target.executable.device = 0;
    exec.target.executable.inode = inode;
    return client->deliver(EventType::AuthExec, ProcessRecord{pid, 1, 1000, 1000, {}}, exec);
  }

  // The app's first line: whether the service let it in.
  std::string connect(testing_support::ChildProcess& app) {
    return app.readLine().value_or("(nothing) " + app.standardError());
  }

  // The maintenance script under the test root, writing its arguments to a file.
  std::filesystem::path installScript(mode_t mode) {
    const auto script = root / QELMaintenanceTask::kScriptPath;
    std::filesystem::create_directories(script.parent_path());
    // printf repeats its format for each argument, so every argument in the file is followed by a
    // bar.
    testing_support::writeFile(
        script, "#!/bin/sh\nprintf '%s|' \"$@\" > \"" + scriptOutput.string() + "\"\n");
    ::chmod(script.c_str(), mode);
    return script;
  }
  // Polls for 200 times 10 ms, about two seconds. An empty result means the script did not run in
  // that time, so every expected refusal costs the full wait.
  std::optional<std::string> scriptRan() {
    for (int i = 0; i < 200; ++i) {
      if (std::filesystem::exists(scriptOutput)) {
        // The shell creates the file before printf fills it; a read at first sight could find it
        // empty.
        std::this_thread::sleep_for(20ms);
        std::ifstream in(scriptOutput);
        return std::string((std::istreambuf_iterator<char>(in)), {});
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  // Declared first and so destroyed last, after the members that work on files below this root.
  testing_support::TestRoot root;
  testing_support::LogCapture log;
  ScriptedClient* client = nullptr;
  std::shared_ptr<QELEndpointSecurityManager> provider;
  std::shared_ptr<QELNotificationQueue> helperQueue = std::make_shared<QELNotificationQueue>();
  std::shared_ptr<QELNotificationQueue> authPluginQueue = std::make_shared<QELNotificationQueue>();
  std::shared_ptr<QELDaemonControlController> controller;
  std::shared_ptr<QELXPCConnection> server;
  std::vector<int> exits;
  std::vector<std::string> output;
  std::shared_ptr<QELJITApprovalGrants> jitGrants;
  // The event database, when a test wants the stored events.
  std::unique_ptr<QELEventController> events;
  testing_support::TempDir scratch;
  // Has to stay declared after scratch, because members are initialised in the order of their
  // declaration.
  std::filesystem::path scriptOutput = scratch / "arguments";
};

// An allow stands only for a held launch this service sent a message about (here a warning,
// whose "Continue" is the user's own decision); for any other launch it is a deny.
TEST_F(QELDaemonControlServiceTest, HeldLaunchIsAnsweredByTheUserApplicationOnlyWithAResponse) {
  startServer();
  const auto allowed = launch(4101, 11);
  const auto refused = launch(4102, 12);
  const auto denied = launch(4103, 0);
  const auto unasked = launch(4104, 14);
  ASSERT_EQ(provider->heldMessages(), 4u);
  // Only pid 4101 with inode 11 is recorded as asked about. Pid 4104 gets no such record, which is
  // why the same action 20 ends differently for it.
  QELStoredEvent warning;
  warning.pid = 4101;
  warning.vnode_id = 11;
  warning.kernelResponseDependsOnMessage = true;
  helperQueue->sentEvents().record(warning);
  auto app = startApp();
  ASSERT_EQ(connect(*app), "connected");
  // Five lines for four launches: 20 allows 4101, 19 and 23 are rejected and leave 4102 held, 21
  // denies 4103, and 20 for 4104 is turned into a deny.
  send(*app,
       "respond 20 11 4101\nrespond 19 12 4102\nrespond 23 12 4102\nrespond 21 0 4103\n"
       "respond 20 14 4104");
  const auto first = client->answerFor(allowed->sequence());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->answer.allow);
  // The answer must not be cached: it is for this one launch, and a later launch of the same file
  // has to be asked about again.
  EXPECT_FALSE(first->answer.cache);
  EXPECT_FALSE(client->answerFor(refused->sequence()));
  EXPECT_TRUE(log->contains("GUI sent invalid message (action 19 not RESPONSE)"));
  EXPECT_TRUE(log->contains("GUI sent invalid message (action 23 not RESPONSE)"));
  const auto third = client->answerFor(denied->sequence());
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->answer.allow);
  // The parent pid 1 is the one that launch() puts into its process records.
  EXPECT_TRUE(log->contains("(possible advanced message action, ppid = 1)"));
  const auto fourth = client->answerFor(unasked->sequence());
  ASSERT_TRUE(fourth);
  EXPECT_FALSE(fourth->answer.allow);
  EXPECT_TRUE(log->contains("Refused the GUI's allow for pid 4104"));
  // Four held launches less the three answered ones leave 4102.
  EXPECT_EQ(provider->heldMessages(), 1u);
}

TEST_F(QELDaemonControlServiceTest, NotificationsReachTheApplicationOnlyOnceItHandedItsEndpoint) {
  startServer();
  auto app = startApp();
  ASSERT_EQ(connect(*app), "connected");
  // An event without a listener is dropped, not kept for later: "before" is missing from the
  // output checked below.
  helperQueue->addEvent(std::nullopt, "before", "", 0);
  EXPECT_TRUE(log->contains("No notifier connection, won't add event"));
  // The sync inside send makes sure the endpoint has arrived before the next events are added.
  send(*app, "listen");
  QELStoredEvent event;
  event.filePath = "/usr/bin/held";
  helperQueue->addEvent(event, "", "", 0);
  helperQueue->addEvent(std::nullopt, "after", "Velmora", 0);
  // The service pushes these lines by itself, outside any sync, so they are read directly, one for
  // each event added.
  for (int i = 0; i < 2; ++i) output.push_back(app->readLine().value_or("(nothing)"));
  EXPECT_EQ(output, (std::vector<std::string>{
                        "notifier: postAdvancedMessage: /usr/bin/held",
                        "notifier: postNotificationWithCustomMessage:withTitle: after|Velmora"}));
  // Atomic because the callback may run on another thread. The value -1 means no answer yet, and
  // the loop below allows about one second for it.
  std::atomic<std::int64_t> status = -1;
  helperQueue->authenticationStatusForConfiguration({},
                                                    [&](std::int64_t value) { status = value; });
  EXPECT_EQ(app->readLine(), "notifier: checkAuthenticationStatusForConfiguration:withReply:");
  for (int i = 0; i < 100 && status == -1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(status, 1);
}

TEST_F(QELDaemonControlServiceTest, MaintenanceScriptRunsOnlyForRootAgentProgramsAndOnlyWhenSafe) {
  // A copy of the application outside the trusted programs, let in only as the system program
  // that the service's list names.
  const auto systemProgram = scratch / "systemprogram";
  std::filesystem::copy_file(ZV_FAKE_USER_APP, systemProgram);
  // The list lets this one path in, for uid 0, although the trusted programs file does not name
  // it.
  startServer(std::vector{platform::CodeRequirement::program(systemProgram).withUid(0)});

  // Neither an agent program nor a listed system program: not let in at all.
  const auto stranger = scratch / "stranger";
  std::filesystem::copy_file(ZV_FAKE_USER_APP, stranger);
  auto refused = startApp(stranger.string());
  EXPECT_EQ(connect(*refused), "invalidated");
  EXPECT_TRUE(log->contains("Process stranger is blocked from connecting"));

  installScript(0755);
  auto outsider = startApp(systemProgram.string());
  ASSERT_EQ(connect(*outsider), "connected");
  // Being let in is not enough for these two calls. Each is refused on its own, hence the count of
  // two log lines below.
  send(*outsider, "runtask one|two\nrestart");
  EXPECT_FALSE(scriptRan());
  EXPECT_TRUE(exits.empty());
  EXPECT_EQ(log->count("the caller is not one of the agent's programs"), 2u);

  auto app = startApp();
  ASSERT_EQ(connect(*app), "connected");
  // The prepare step brings the script into the state under test; ran is the expected content of
  // the output file, empty when the script must not run.
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::optional<std::string> ran;
  };
  const auto script = root / QELMaintenanceTask::kScriptPath;
  const Case cases[] = {
      {"group-writable", [&] { installScript(0775); }, std::nullopt},
      {"a link to a safe script",
       [&] {
         // The target alone would pass with mode 0755, as the last row shows, so it is the link
         // that gets this row refused.
         const auto target = installScript(0755);
         std::filesystem::rename(target, script.string() + ".real");
         std::filesystem::create_symlink(script.string() + ".real", script);
       },
       std::nullopt},
      {"missing", [&] { std::filesystem::remove(script); }, std::nullopt},
      {"root-owned and safe", [&] { installScript(0755); }, "a b|$(id)|;|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the row before left. Removing a link leaves its target, so the ".real" file
    // needs its own line; removing a missing path is no error.
    std::filesystem::remove(scriptOutput);
    std::filesystem::remove(script);
    std::filesystem::remove(script.string() + ".real");
    c.prepare();
    send(*app, "runtask a b|$(id)|;");
    // In the last row "$(id)" and ";" come out as they were sent, so no shell interprets the
    // arguments on their way to the script.
    EXPECT_EQ(scriptRan(), c.ran);
  }
  // One refusal for each of the first three rows. The earlier call of the outsider was refused in
  // other words and does not count here.
  EXPECT_EQ(log->count("Refused to run task"), 3u);
  EXPECT_EQ(log->count("Successfully ran task with arguments"), 1u);
}

TEST_F(QELDaemonControlServiceTest, RestartFromARootAgentProgramExitsWithZero) {
  startServer();
  auto app = startApp();
  ASSERT_EQ(connect(*app), "connected");
  send(*app, "restart");
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_TRUE(log->contains("System extension exiting in response to 'restart' message"));
}

// The user application writes events only in its own user's name: a justification stands only
// for a window this service sent, and is stored with that window's file, policy and user, never
// the caller's; a just-in-time request's event is the caller's own: its user's SID, the program
// the check let in with its digests and command line, and this service's request policy, each
// value the caller named otherwise being named in a line.
TEST_F(QELDaemonControlServiceTest, EventsOfTheUserApplicationAreStoredInTheCallersOwnName) {
  const auto database = root / "/events/QEEvents11.db";
  // Created before startServer, which hands the store to the service only if it exists by then.
  events = QELEventController::create(database);
  ASSERT_TRUE(events);
  const std::string requestPolicy = "0E0A0006-7C1D-4E2B-9A55-00000000000A";
  const std::string sha256(QELFileInfo::kSHA256);
  // The lambda borrows the test's local strings by reference, so it may be called only while this
  // test body runs.
  jitGrants = std::make_shared<QELJITApprovalGrants>(
      QELJITApprovalGrants::Dependencies{.requestPolicy = [&] {
        auto snapshot = std::make_shared<PolicySnapshot>();
        snapshot->jitAdminPolicyId = zv::Uuid::parse(requestPolicy);
        // A single algorithm, hence exactly one row in the file hash table checked below.
        snapshot->values.inventoryHashAlgorithmIds = {sha256};
        return std::shared_ptr<const PolicySnapshot>(snapshot);
      }});
  QELStoredEvent sent;
  sent.idx = 7;
  sent.filePath = "/usr/bin/held";
  sent.policyId = "0E0A0006-7C1D-4E2B-9A55-000000000006";
  sent.executingUserSID = "S-1-5-21-1-2-3-1000";
  // Window 7 is recorded as sent and window 8 is not, so of the two justifications below only the
  // first can be stored.
  helperQueue->sentEvents().record(sent);
  startServer();
  auto app = startApp();
  ASSERT_EQ(connect(*app), "connected");
  // Differs from the window's SID only in its last number, 1001 against 1000, so the stored row
  // shows whose value was used.
  const std::string forged = "S-1-5-21-1-2-3-1001";
  send(*app, "justify-event 7 /usr/bin/other " + forged +
                 " 0E0A0006-7C1D-4E2B-9A55-0000000000FF I need it\n"
                 "justify-event 8 /usr/bin/other " +
                 forged +
                 " 0E0A0006-7C1D-4E2B-9A55-0000000000FF made up\n"
                 "jit-event /usr/bin/forged-jit " +
                 forged + " 0E0A0006-7C1D-4E2B-9A55-0000000000FF");
  EXPECT_EQ(testing_support::sqliteTool(
                database, "SELECT FilePath, UserSid, PolicyId, Justification FROM QeJustification"),
            "/usr/bin/held|S-1-5-21-1-2-3-1000|0E0A0006-7C1D-4E2B-9A55-000000000006|I need it\n");
  EXPECT_TRUE(log->contains("Received justification from gui for file: /usr/bin/other"));
  EXPECT_TRUE(log->contains("Refused a justification for window 8"));
  // The application is a child of this process and runs as the same user, so its SID can be looked
  // up from here.
  const auto ownSid = QELUserInfo::getSidForUid(::geteuid());
  ASSERT_TRUE(ownSid);
  EXPECT_EQ(testing_support::sqliteTool(
                database, "SELECT FilePath, UserSid, PolicyId, CommandLine FROM QeAction"),
            std::string(ZV_FAKE_USER_APP) + "|" + *ownSid + "|" + requestPolicy + "|\n");
  auto own = QELFileInfo::initWithPath(ZV_FAKE_USER_APP);
  ASSERT_TRUE(own && *own);
  // The digest is computed here from the program itself. It comes as hexadecimal text while the
  // table keeps Base64 of the raw bytes, hence the conversion below.
  const auto digests = (*own)->hashesWithAlgorithmIds({sha256});
  ASSERT_TRUE(digests);
  EXPECT_EQ(
      testing_support::sqliteTool(database, "SELECT AlgorithmId, HashBase64 FROM QeActionFileHash"),
      sha256 + "|" + zv::base64Encode(*zv::hexadecimalBytes(digests->at(sha256))) + "\n");
  EXPECT_TRUE(log->contains("named another file than its own: \"/usr/bin/forged-jit\"; \"" +
                            std::string(ZV_FAKE_USER_APP) + "\" is stored."));
  EXPECT_TRUE(log->contains(
      "named another policy than its own: \"0E0A0006-7C1D-4E2B-9A55-0000000000FF\"; \"" +
      requestPolicy + "\" is stored."));
}

// Administrator rights stand only on a request approval the service finds and consumes itself
// (see the service's flow tests against the development server): the caller's word grants
// nothing, and no request policy means no request to find.
TEST_F(QELDaemonControlServiceTest, JustInTimeAdminAccessIsNotGrantedOnTheCallersWord) {
  auto directory = std::make_shared<platform::RecordingDirectory>();
  const auto adminGroup = platform::AdministratorsGroup::localName();
  directory->addUser("zz-ada", 4242, 4242);
  directory->addGroup(adminGroup, 27);
  QELJITManager::Dependencies dependencies;
  dependencies.directory = directory;
  dependencies.store = QELJITDatabase::create(scratch / "jit.db");
  // Every process counts as running, so the made-up pid 4300 cannot be what gets the request
  // refused.
  dependencies.processRunning = [](std::int32_t) { return true; };
  auto manager = QELJITManager::create(dependencies);
  ServiceContainer::registerService<QELJITManager>(manager);
  startServer();
  auto app = startApp();
  ASSERT_EQ(connect(*app), "connected");
  send(*app, "jit-activate zz-ada 4300 3600\njit-retime 7200\njit-membership zz-ada");
  // Three commands give two lines: the activation answers 0, the membership list is empty, and the
  // re-timing shows only in the log.
  EXPECT_EQ(output, (std::vector<std::string>{"jit-activate 0", "jit-membership"}));
  EXPECT_TRUE(directory->members(adminGroup).empty());
  EXPECT_TRUE(log->contains("Refused JIT elevated access for user 'zz-ada': not granted."));
  EXPECT_TRUE(log->contains("No active JIT Admin Privileges approval to re-time."));
  // The container outlives the test; a manager left in it would be found by the tests that follow.
  ServiceContainer::registerService<QELJITManager>(nullptr);
}

// The authorization plug-in's questions: without the execution controller each gets its
// fallback answer; with it, a right is managed only for the pid that holds it and only under
// its exact name. The plug-in's notifier is called back once it handed its endpoint.
TEST_F(QELDaemonControlServiceTest, ThePluginsQuestionsAreAnsweredAndItsNotifierCalledBack) {
  startServer();
  auto plugin = testing_support::FakePluginClient::connect();
  ASSERT_TRUE(plugin);
  const auto commandLine = plugin->evaluateCommandlineInstallerPid(4200);
  ASSERT_TRUE(commandLine) << commandLine.error();
  EXPECT_FALSE(*commandLine);
  const auto installer = plugin->evaluateInstallerPid(4200);
  ASSERT_TRUE(installer) << installer.error();
  EXPECT_FALSE(installer->allowed);
  EXPECT_FALSE(installer->package);
  EXPECT_EQ(plugin->evaluateRight("system.install.software", 4200), false);
  plugin->evaluateAppCandidate("/Applications/Foo.app");
  plugin->showNotificationForMovingMultipleApps();
  // The two calls above bring no answer of their own. The sync has them served while no execution
  // controller is registered yet.
  EXPECT_TRUE(plugin->sync());

  auto execution = std::make_shared<QELExecutionController>(provider, helperQueue, authPluginQueue,
                                                            QELExecutionController::Options{});
  // The service is already running, and its answers change from here on, so it finds the
  // controller at the time of a call and not at its start.
  ServiceContainer::registerService<QELExecutionController>(execution);
  execution->addRight("system.install.software", 4200);
  const struct {
    const char* right;
    std::int32_t pid;
    bool managed;
  } cases[] = {
      {"system.install.software", 4200, true},
      {"System.install.software", 4200, false},
      {"system.install.softwarE", 4200, false},
      {"system.install.software", 4201, false},
      {"", 4200, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plugin->evaluateRight(c.right, c.pid), c.managed) << c.right << " " << c.pid;
  ServiceContainer::registerService<QELExecutionController>(nullptr);

  QELStoredEvent copied;
  copied.filePath = "/Applications/Foo.app";
  copied.response = 256;
  // Without an endpoint the callback is dropped; only the second one, after listen, shows up in
  // the calls checked below.
  authPluginQueue->callHelperCallback(copied);
  EXPECT_TRUE(log->contains("No notifier connection, can't call callback helper"));
  plugin->listen();
  ASSERT_TRUE(plugin->sync());
  authPluginQueue->callHelperCallback(copied);
  EXPECT_EQ(plugin->notifier().waitForCalls(1),
            std::vector<std::string>{"helperCallback: /Applications/Foo.app 256"});
}

// The plug-in's copy and installer questions reach the execution controller: a copy candidate
// is answered on the plug-in's notifier, the installer questions by pid from the candidates
// and pending installs, and the user application's completion finishes a held copy.
TEST_F(QELDaemonControlServiceTest, CopyAndInstallerQuestionsAreAnsweredFromTheCandidates) {
  startServer();
  auto plugin = testing_support::FakePluginClient::connect();
  ASSERT_TRUE(plugin);
  plugin->listen();
  ASSERT_TRUE(plugin->sync());
  testing_support::writeFile(root / "/Users/alice/Downloads/Tool.pkg", "package");
  auto execution = std::make_shared<QELExecutionController>(provider, helperQueue, authPluginQueue,
                                                            QELExecutionController::Options{});
  ServiceContainer::registerService<QELExecutionController>(execution);
  auto package = std::make_shared<QELCandidate>();
  package->name = "Tool.pkg";
  package->type = QELCandidate::kTypePackage;
  package->source = (root / "/Users/alice/Downloads/Tool.pkg").string();
  package->pid = 4300;
  execution->queueCandidate(package);

  const auto commandLine = plugin->evaluateCommandlineInstallerPid(4300);
  ASSERT_TRUE(commandLine) << commandLine.error();
  // The queued candidate holds pid 4300, which gives 16; pid 4301 belongs to none and gives 128.
  EXPECT_EQ(*commandLine, 16);
  const auto none = plugin->evaluateCommandlineInstallerPid(4301);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, 128);
  // This pid does not fit into 32 bits: cut down it would become 0. It has to count as unknown,
  // and a failed call would show as 0 instead of 128.
  EXPECT_EQ(plugin->evaluateCommandlineInstallerPid(std::int64_t{1} << 40).value_or(0), 128);
  const auto installer = plugin->evaluateInstallerPid(4300);
  ASSERT_TRUE(installer) << installer.error();
  EXPECT_FALSE(installer->allowed);
  EXPECT_EQ(installer->package, "Tool.pkg");

  // No policies are loaded: the package is answered 16 and its candidate goes.
  plugin->evaluateAppCandidate("tool.PKG");
  // The name before, "tool.PKG", finds "Tool.pkg" despite its case and is called back as it was
  // asked. This one matches no candidate and is called back without a name and with 128.
  plugin->evaluateAppCandidate("Missing");
  plugin->showNotificationForMovingMultipleApps();
  ASSERT_TRUE(plugin->sync());
  EXPECT_EQ(
      plugin->notifier().waitForCalls(2),
      (std::vector<std::string>{"helperCallback: tool.PKG 16", "helperCallback: (null) 128"}));
  EXPECT_EQ(execution->candidateWithName("Tool.pkg"), nullptr);
  EXPECT_TRUE(log->contains("Sending request to exec controller to show notification"));
  ServiceContainer::registerService<QELExecutionController>(nullptr);
}

}  // namespace
}  // namespace qel
