/*
 * Plays sudo conversations from question to launch: the scripted plug-in asks about a command and
 * waits, the fake user application answers, and the command's launch is then checked against that
 * answer. The question and the answer meet in the execution controller, under an id derived from
 * the plug-in's pid; an approval stays there until a matching launch uses it up. The fixture wires
 * policies, event provider, controller and socket in that order, and the children connect last.
 * Launches come from a scripted client or, in the derived fixture, from fanotify on a mounted
 * tmpfs that must exist before the common set-up.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "enforcement/execution/QELEventController.h"
#include "enforcement/execution/QELExecutionController.h"
#include "enforcement/execution/QELSudoCommands.h"
#include "enforcement/execution/notification/QELNotificationQueue.h"
#include "enforcement/policy/actions/CommandLineJustificationContract.h"
#include "enforcement/policy/actions/DenyExecuteContract.h"
#include "enforcement/policy/config/tests/PolicySetFixture.h"
#include "enforcement/policy/log/LogMessage.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "enforcement/policy/records/SyntheticProcessIds.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "enforcement/policy/xpc/QELXPCConnection.h"
#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "extension/app/QeldEventSource.h"
#include "extension/control/QELDaemonControlController.h"
#include "extension/endpointsecurity/QELEndpointSecurityManager.h"
#include "extension/sudo/QELSudoPluginManager.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/endpointsecurity/scripted/ScriptedClient.h"
#include "platform/xpc/XpcLimits.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/ScratchTmpfs.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using platform::es::EventType;
using platform::es::ExecEvent;
using platform::es::ProcessRecord;
using platform::es::ScriptedClient;
using testing_support::ChildProcess;

// The applier of the justification action as the real one acts on a sudo command: the command
// waits for the user and its stored event names it.
class HoldForJustification final : public IActionApplier {
 public:
  // One class serves both contracts: with deny set it answers at once and stores no event,
  // otherwise it leaves the process waiting.
  explicit HoldForJustification(bool deny) : deny_(deny) {}
  bool canApply() const override { return true; }
  void applyActionToProcess(const XmlBasedContract&, const ApplicationControlPolicyContract&,
                            QELProcInfo& process,
                            QELPolicyEvaluationResult& result) const override {
    if (deny_) {
      result.setResponseToKernel(QELPolicyEvaluationResult::kDeny);
      return;
    }
    // The path and pid stored here say which command is waiting. Without the false flag below, the
    // launch would be answered before the user has spoken.
    auto& event = result.storedEvent.emplace();
    event.filePath = process.fileInfo->path();
    event.pid = process.pid;
    result.canSendResponseToKernel = false;
  }

 private:
  bool deny_;
};

// Linux keeps one entry per thread in this directory, the calling thread included.
std::size_t threadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

// The sudo plug-in's conversation over the real control socket: the control service and the
// execution controller in this process, launches from a scripted event client, the scripted
// plug-in and the fake user application as child processes.
class SudoConversationTest : public PolicySetFixture {
 protected:
  void SetUp() override {
    if (auto why = testing_support::whyCallerCheckCannotRun()) GTEST_SKIP() << *why;
    configureLogMessageForTesting({"qeld", "--debug"});
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    const auto trusted = root / platform::CodeRequirement::kTrustedProgramsFile;
    // All three run as callers or as the service itself, so each has its line: the application,
    // the plug-in and this test binary.
    testing_support::writeFile(trusted, std::string(ZV_FAKE_USER_APP) + "\n" + ZV_FAKE_SUDO_PLUGIN +
                                            "\n" + self.string() + "\n");
    ::chmod(trusted.c_str(), 0644);
    // One test opens a hundred connections as the same user. The limit is set before the server
    // exists and is put back to the default in TearDown.
    platform::XpcLimits limits;
    limits.connectionsPerUser = 512;
    platform::XpcLimits::set(limits);

    ServiceContainer::registerServiceType<CommandLineJustificationContract, IActionApplier>(
        std::make_shared<const HoldForJustification>(false), IActionApplier::kServiceTypeKey);
    ServiceContainer::registerServiceType<DenyExecuteContract, IActionApplier>(
        std::make_shared<const HoldForJustification>(true), IActionApplier::kServiceTypeKey);
    // The command lies on the watched tmpfs if there is one, since real launches are seen only
    // there. Its exit status 7 proves later that it really ran.
    const auto program = (watched ? watched->path() : root.path()) / "opt/apps/tool";
    std::filesystem::create_directories(program.parent_path());
    testing_support::writeFile(program, "#!/bin/sh\nexit 7\n");
    ::chmod(program.c_str(), 0755);
    tool = program.string();
    other = (root / "opt/apps/other").string();
    testing_support::writeFile(other, "#!/bin/sh\n");
    using contract_tests::idList;
    // Builds a policy that applies one action to the tool and ends the evaluation, so that no
    // later policy can change the result.
    const auto forTool = [](std::string id, int priority, std::string_view action) {
      return policy(id, id, priority,
                    idList("PositiveFileFilterIds", {"F_tool"}) +
                        idList("ApplicationActionIds", {action}) +
                        "<EndsProcessing>true</EndsProcessing>"
                        // The test runs as root, as the commands sudo starts do.
                        "<AppliesToAllProcesses>true</AppliesToAllProcesses>");
    };
    // The deny policy has priority 1 and the justification 2. With both loaded the deny is reached
    // first and ends processing, so a launch without approval is refused.
    database().add({
        item("CommandLineJustificationContract", "JUSTIFY"),
        item("DenyExecuteContract", "DENY"),
        item("FileSpecificationFilterContract", "F_tool", "<FileSpec>tool</FileSpec>"),
        forTool("P_JUSTIFY", 2, "JUSTIFY"),
        forTool("P_DENY", 1, "DENY"),
    });
    // Both policies are in the database, but only the justification is in force at the start;
    // tests bring in the deny with another reload.
    ASSERT_TRUE(reload({"P_JUSTIFY"}));
    events = QELEventController::create(root / "/events/QEEvents11.db");

    QELEndpointSecurityManager::Options options;
    options.authDispatch = [](std::function<void()> task) { task(); };
    options.notifyDispatch = [](std::function<void()> task) { task(); };
    // Used only without a tmpfs. In the fanotify fixture client therefore stays null, and
    // launchFrom, which delivers through it, cannot be used.
    QELEndpointSecurityManager::ClientFactory scripted =
        [this](platform::es::Client::Handler handler)
        -> std::expected<std::unique_ptr<platform::es::Client>, platform::es::NewClientResult> {
      auto made = std::make_unique<ScriptedClient>(std::move(handler),
                                                   platform::es::ClientOptions{60s, 1024},
                                                   std::make_shared<platform::es::FakeClock>());
      client = made.get();
      return made;
    };
    QeldEventSource fanotify;
    if (watched) fanotify.mounts = {watched->path().string()};
    provider = QELEndpointSecurityManager::create(watched ? fanotify.factory(1s, [] {}) : scripted,
                                                  {}, options);
    ASSERT_NE(provider, nullptr);
    // Gets the event store as a plain pointer, so the store must outlive the controller; it does,
    // being declared before it in this class.
    execution = std::make_shared<QELExecutionController>(
        provider, helperQueue, nullptr, QELExecutionController::Options{&current, events.get()});
    ServiceContainer::registerService<QELExecutionController>(execution);
    // The same object under a second type. Both registrations have to be taken back in TearDown,
    // or the container would keep the controller alive.
    ServiceContainer::registerService<IExecutionControllerService>(execution);
    provider->listenForDecisionRequests(
        [this](DecisionMessage message) { execution->evaluatePoliciesForBinary(message); });
    sudoStore = std::make_shared<QELSudoPluginManager>(root / "sudo-validation.plist");
    ServiceContainer::registerService<QELSudoPluginManager>(sudoStore);

    controller = std::make_shared<QELDaemonControlController>(
        provider, helperQueue, authPluginQueue, QELDaemonControlController::Options{});
    server = QELXPCConnection::initServer(QELXPCControlInterface::serviceId());
    server->setExportedObject<QELDaemonControlXPC>(controller);
    ASSERT_TRUE(server->resume());
  }

  void TearDown() override {
    // The server goes first, so that no call comes in while the services behind it are being
    // withdrawn. It is null when the set-up was skipped.
    if (server) server->invalidate();
    ServiceContainer::registerService<QELExecutionController>(nullptr);
    ServiceContainer::registerService<IExecutionControllerService>(nullptr);
    ServiceContainer::registerService<QELSudoPluginManager>(nullptr);
    platform::XpcLimits::set(platform::XpcLimits{});
  }

  std::unique_ptr<ChildProcess> start(const std::string& program) {
    auto child =
        std::make_unique<ChildProcess>(std::vector<std::string>{program},
                                       std::vector<std::string>{"ZV_ROOT=" + root.path().string()});
    const auto first = child->readLine();
    EXPECT_EQ(first, "connected") << child->standardError();
    return child;
  }
  std::unique_ptr<ChildProcess> plugin() { return start(ZV_FAKE_SUDO_PLUGIN); }
  // Hands over the notifier endpoint before returning, so a test can count on the application
  // being reachable for callbacks.
  std::unique_ptr<ChildProcess> app() {
    auto started = start(ZV_FAKE_USER_APP);
    send(*started, "listen");
    return started;
  }

  // Sends the commands and returns the lines up to "sync", which the child prints once the
  // service has served everything before it.
  std::vector<std::string> send(ChildProcess& child, const std::string& commands) {
    std::vector<std::string> lines;
    EXPECT_TRUE(child.write(commands + "\nsync\n"));
    for (;;) {
      auto line = child.readLine();
      if (!line) {
        // A function that returns a value cannot use the ASSERT macros, so the failure is recorded
        // by hand and the lines read so far are returned.
        ADD_FAILURE() << "no sync: " << child.standardError();
        return lines;
      }
      if (*line == "sync") return lines;
      lines.push_back(*line);
    }
  }
  std::string next(ChildProcess& child) {
    return child.readLine().value_or("(nothing) " + child.standardError());
  }
  // The id under which the application answers a plug-in's question; it is computed from the
  // child's real pid.
  static std::string sudoPidOf(const ChildProcess& child) {
    return std::to_string(sudoSubprocessPid(child.pid()));
  }
  // The launch of a program by the plug-in's process, with the arguments the platform shows.
  std::optional<bool> launchFrom(const ChildProcess& parent, pid_t pid, const std::string& path,
                                 std::vector<std::string> arguments = {}) {
    ExecEvent exec;
    exec.target = ProcessRecord{pid, parent.pid(), 0, 0, {}};
    exec.target.executable.path = path;
    exec.target.executable.inode = 77;
    exec.arguments = std::move(arguments);
    const auto message =
        client->deliver(EventType::AuthExec, ProcessRecord{parent.pid(), 1, 0, 0, {}}, exec);
    // The answer can be read at once because the dispatchers run on the calling thread. An empty
    // result means that the launch is still held, which is not the same as a deny.
    const auto answer = client->answerFor(message->sequence());
    if (!answer) return std::nullopt;
    return answer->answer.allow;
  }
  // A generous deadline: on a loaded machine a hundred connections that hang up at once take
  // their time to be noticed and dropped.
  template <typename Check>
  bool eventually(Check check) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      if (check()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // A last look after the deadline, in case the condition came true during the final sleep.
    return check();
  }
  QELSudoCommands::Counts counts() { return execution->sudoCommands().counts(); }

  // Set by a test that watches real launches on a tmpfs of its own, before the set-up.
  std::unique_ptr<testing_support::ScratchTmpfs> watched;
  std::string tool;
  std::string other;
  ScriptedClient* client = nullptr;
  std::unique_ptr<QELEventController> events;
  std::shared_ptr<QELEndpointSecurityManager> provider;
  std::shared_ptr<QELNotificationQueue> helperQueue = std::make_shared<QELNotificationQueue>();
  std::shared_ptr<QELNotificationQueue> authPluginQueue = std::make_shared<QELNotificationQueue>();
  std::shared_ptr<QELExecutionController> execution;
  std::shared_ptr<QELSudoPluginManager> sudoStore;
  std::shared_ptr<QELDaemonControlController> controller;
  std::shared_ptr<QELXPCConnection> server;
};

TEST_F(SudoConversationTest, TheUsersAnswerLetsTheApprovedCommandRunOnce) {
  auto sudo = plugin();
  auto user = app();
  EXPECT_EQ(send(*sudo, "evaluate " + tool + " --flag"),
            std::vector<std::string>{"evaluate 2 event -"});
  // The sync comes back although the wait is still open, so a waiting caller does not block its
  // further calls.
  send(*sudo, "await");
  EXPECT_EQ(counts().waits, 1u);
  // A policy denies the command from now on; the user's answer still lets it run.
  ASSERT_TRUE(reload({"P_DENY", "P_JUSTIFY"}));
  // Names the conversation by its id and the command by its path. The value 512 is handed on
  // unchanged to the waiting plug-in.
  send(*user, "sudo-complete " + sudoPidOf(*sudo) + " 512 " + tool);
  EXPECT_EQ(next(*sudo), "await 512");
  EXPECT_EQ(counts().commands, 1u);

  // The plug-in starts the command as its child; the launch is allowed without evaluation.
  ASSERT_TRUE(sudo->write("run\n"));
  const auto child = next(*sudo);
  ASSERT_TRUE(child.starts_with("child ")) << child;
  // The pid starts after the six characters of "child ".
  const pid_t childPid = std::stoi(child.substr(6));
  EXPECT_EQ(next(*sudo), "exited 7");
  // The scripted client does not see real launches, so the test reports this one itself, with the
  // pid of the child that has just run.
  EXPECT_EQ(launchFrom(*sudo, childPid, tool), true);
  EXPECT_TRUE(log->contains("was previously approved for the sudo plugin"));
  EXPECT_EQ(counts().commands, 0u);
  // The next launch is evaluated again, and denied.
  EXPECT_EQ(launchFrom(*sudo, childPid + 1, tool), false);
}

TEST_F(SudoConversationTest, AShellNamingTheCommandRunsAndAnotherPathIsDenied) {
  auto sudo = plugin();
  auto user = app();
  send(*sudo, "evaluate " + tool);
  send(*sudo, "await");
  send(*user, "sudo-complete " + sudoPidOf(*sudo) + " 512 " + tool);
  EXPECT_EQ(next(*sudo), "await 512");
  ASSERT_FALSE(execution->validShells().empty());
  const auto shell = execution->validShells().front();
  // No policy here filters on this path, so the deny comes from the pending approval, which is for
  // another program. The approval itself is kept.
  EXPECT_EQ(launchFrom(*sudo, 31001, other), false);
  EXPECT_EQ(counts().commands, 1u);
  // A shell runs the command only when told to run exactly its path, nothing more.
  EXPECT_EQ(launchFrom(*sudo, 31002, shell, {shell, "-c", tool + " --now"}), false);
  EXPECT_EQ(counts().commands, 1u);
  // Here the text after "-c" is the approved path and nothing else. With " --now" behind it the
  // launch above was denied, and the approval was still there for this one.
  EXPECT_EQ(launchFrom(*sudo, 31003, shell, {shell, "-c", tool}), true);
  EXPECT_EQ(counts().commands, 0u);
}

TEST_F(SudoConversationTest, CancellingAWaitAnswersItAndClosesTheUsersWindow) {
  auto sudo = plugin();
  auto user = app();
  // One batch does it all: the cancel answers the open wait with -2 before the sync comes back, so
  // the line is among those returned.
  EXPECT_EQ(send(*sudo, "evaluate " + tool + "\nawait\ncancel"),
            (std::vector<std::string>{"evaluate 2 event -", "await -2"}));
  EXPECT_EQ(next(*user), "notifier: helperCallback: " + tool + " -2");
  EXPECT_EQ(counts().requests, 0u);
}

TEST_F(SudoConversationTest, TwoWaitersGetTheirOwnAnswers) {
  auto first = plugin();
  auto second = plugin();
  auto user = app();
  for (auto* sudo : {first.get(), second.get()}) send(*sudo, "evaluate " + tool + "\nawait");
  EXPECT_EQ(counts().waits, 2u);
  // The second caller is answered first and with another value. Both wait for the same path, so
  // only the id can tell them apart.
  send(*user, "sudo-complete " + sudoPidOf(*second) + " 32 " + tool);
  EXPECT_EQ(next(*second), "await 32");
  send(*user, "sudo-complete " + sudoPidOf(*first) + " 512 " + tool);
  EXPECT_EQ(next(*first), "await 512");
  EXPECT_EQ(counts().requests, 0u);
}

TEST_F(SudoConversationTest, WaitsOfCallersThatHangUpLeaveNothingBehind) {
  // Taken with the service already running, so the later differences come from the callers alone.
  const auto threadsBefore = threadCount();
  // Started twenty at a time (each connection's caller check takes a while), then each asks
  // and waits.
  std::vector<std::unique_ptr<ChildProcess>> callers;
  while (callers.size() < 100) {
    const auto batch = callers.size();
    // The whole batch is started before any of it is waited for, so the twenty caller checks
    // overlap. Five rounds make the hundred callers.
    for (int i = 0; i < 20; ++i)
      callers.push_back(std::make_unique<ChildProcess>(
          std::vector<std::string>{ZV_FAKE_SUDO_PLUGIN},
          std::vector<std::string>{"ZV_ROOT=" + root.path().string()}));
    for (auto i = batch; i < callers.size(); ++i) {
      ASSERT_EQ(callers[i]->readLine(120s), "connected") << callers[i]->standardError();
      ASSERT_TRUE(callers[i]->write("evaluate " + tool + "\nawait\nsync\n"));
    }
  }
  for (auto& caller : callers) {
    auto line = caller->readLine(120s);
    while (line && *line != "sync") line = caller->readLine(120s);
    ASSERT_EQ(line, "sync") << caller->standardError();
  }
  EXPECT_EQ(counts().waits, 100u);
  // Waiting holds no thread of the service: only the connections' readers, as many as the
  // limits allow, and they go with their connections.
  EXPECT_LT(threadCount(), threadsBefore + platform::XpcLimits::current().readerThreads + 10);
  // A killed process cannot cancel its wait, so the service has to notice the lost connection by
  // itself.
  for (auto& caller : callers) caller->kill(SIGKILL);
  callers.clear();
  EXPECT_TRUE(eventually([&] { return counts().waits == 0 && counts().requests == 0; }))
      << counts().waits << " waits, " << counts().requests << " entries";
  EXPECT_TRUE(eventually([&] { return threadCount() < threadsBefore + 10; })) << threadCount();
}

TEST_F(SudoConversationTest, ACallerSpeaksOnlyForItsOwnCommand) {
  auto sudo = plugin();
  // The id belongs to pid 1 and not to the plug-in. The question is refused with -1 and no event,
  // and leaves no request behind.
  EXPECT_EQ(send(*sudo, "evaluate-as " + std::to_string(sudoSubprocessPid(1)) + " " + tool),
            std::vector<std::string>{"evaluate -1 none -"});
  EXPECT_TRUE(log->contains("is not the calling process"));
  EXPECT_EQ(counts().requests, 0u);
}

TEST_F(SudoConversationTest, SudoValidationsAreKeptAndWithdrawnOverTheSocket) {
  auto sudo = plugin();
  // The validation prints nothing, so the only line is the answer to the query after it.
  EXPECT_EQ(send(*sudo, "validate zz-ada ITEM-1 300\nis-valid zz-ada ITEM-1"),
            std::vector<std::string>{"is-valid 1"});
  EXPECT_EQ(send(*sudo, "invalidate zz-ada\nis-valid zz-ada ITEM-1"),
            std::vector<std::string>{"is-valid 0"});
  // Reads the file itself: the withdrawn user must be gone from disk too, not just from the
  // answers.
  std::ifstream file(root / "sudo-validation.plist");
  const std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(text.find("zz-ada"), std::string::npos) << text;
}

// The same with real launches: the command lives on a tmpfs watched with fanotify, and the
// plug-in's child really runs it. Launches are decided without their arguments there.
class SudoConversationFanotifyTest : public SudoConversationTest {
 protected:
  void SetUp() override {
    // Has to come before the common set-up, which looks at watched to place the command and to
    // choose the event source.
    auto mounted = testing_support::ScratchTmpfs::mount();
    if (!mounted) GTEST_SKIP() << "fanotify on a scratch tmpfs needs root: " << mounted.error();
    watched = std::move(*mounted);
    // A shell on the watched tmpfs, named by the root's list of shells.
    shell = watched->path() / "opt/apps/sh";
    std::filesystem::create_directories(shell.parent_path());
    // Only launches on the tmpfs are watched, so the system's own shell would run unnoticed; the
    // copy brings a shell under watch.
    std::filesystem::copy_file("/bin/sh", shell);
    testing_support::writeFile(root / "etc/shells", shell.string() + "\n");
    ::chmod((root / "etc/shells").c_str(), 0644);
    SudoConversationTest::SetUp();
  }
  void TearDown() override {
    SudoConversationTest::TearDown();
    provider.reset();
  }
  // Without a program the plug-in runs the command it asked about. The pid is cut from the first
  // line because it changes from run to run. The second line is read only after a "child" line,
  // since otherwise none may come.
  std::vector<std::string> runChild(ChildProcess& sudo, const std::string& program = "") {
    EXPECT_TRUE(sudo.write("run " + program + "\n"));
    std::vector<std::string> lines{next(sudo)};
    if (lines[0].starts_with("child ")) lines.push_back(next(sudo));
    lines[0] = lines[0].substr(0, lines[0].find(' '));
    return lines;
  }
  std::filesystem::path shell;
};

TEST_F(SudoConversationFanotifyTest, TheApprovedCommandReallyRunsOnceAndAShellIsDenied) {
  auto sudo = plugin();
  auto user = app();
  // Policy-held: sudo's own attempt to run it before the answer waits for no user here and is
  // answered by the deny policy.
  ASSERT_TRUE(reload({"P_DENY", "P_JUSTIFY"}));
  // The status 127 is what the child reports when its launch was denied; the tool itself would
  // have ended with 7.
  EXPECT_EQ(runChild(*sudo, tool), (std::vector<std::string>{"child", "exited 127"}));
  ASSERT_TRUE(reload({"P_JUSTIFY"}));
  EXPECT_EQ(send(*sudo, "evaluate " + tool), std::vector<std::string>{"evaluate 2 event -"});
  send(*sudo, "await");
  // With the deny in force again, a run that ends with 7 can only be due to the approval.
  ASSERT_TRUE(reload({"P_DENY", "P_JUSTIFY"}));
  send(*user, "sudo-complete " + sudoPidOf(*sudo) + " 512 " + tool);
  EXPECT_EQ(next(*sudo), "await 512");
  // A shell asked to run it cannot show its arguments: denied, and the approval stays.
  ASSERT_EQ(execution->validShells(), std::vector<std::string>{shell.string()});
  EXPECT_EQ(runChild(*sudo, shell.string() + " -c " + tool),
            (std::vector<std::string>{"child", "exited 127"}));
  // The refused shell did not use up the approval, so the direct run after it still succeeds,
  // once; the run after that meets the deny policy.
  EXPECT_EQ(counts().commands, 1u);
  EXPECT_EQ(runChild(*sudo), (std::vector<std::string>{"child", "exited 7"}));
  EXPECT_EQ(counts().commands, 0u);
  EXPECT_EQ(runChild(*sudo), (std::vector<std::string>{"child", "exited 127"}));
}

}  // namespace
}  // namespace qel
