/*
 * Tests how the advanced message applier turns one launch into an answer for the kernel, a stored
 * event and a window in the user application. Most tests go through `apply()`, which starts from a
 * fresh result, and then compare that result with the windows recorded so far and with the target
 * kept for the program's path. What one launch leaves for the next lives in the controller, as
 * targets and as tracked System Settings launches. The order of launches, approvals and
 * cancellations inside a test therefore matters.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "enforcement/execution/ActionUtilities.h"
#include "enforcement/execution/QELExecutionController.h"
#include "enforcement/execution/notification/QELNotificationQueue.h"
#include "enforcement/policy/actions/DisplayAdvancedMessageContract.h"
#include "enforcement/policy/evaluation/QELPolicyEvaluationResult.h"
#include "enforcement/policy/policies/ApplicationControlPolicyContract.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "enforcement/policy/records/SyntheticProcessIds.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "extension/actions/DisplayAdvancedMessageContractApplier.h"
#include "testing/fakeuserapp/RecordedUserQueue.h"
#include "testing/support/FixtureBundle.h"
#include "testing/support/PtyProcess.h"
#include "testing/support/TestRoot.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using Applier = DisplayAdvancedMessageContractApplier;
// Launch pids no real process has, so that no notice ever reaches a real terminal.
constexpr std::int32_t pidOf(std::int32_t n) { return kRealProcessIdLimit + 1000 + n; }
constexpr auto kAllow = QELPolicyEvaluationResult::kAllow;
constexpr auto kDeny = QELPolicyEvaluationResult::kDeny;
constexpr auto kNoPolicy = QELPolicyEvaluationResult::kNoPolicy;

// Makes the parent folders first, because an ofstream does not create them. An existing file is
// overwritten.
void write(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// The applier with its peers as the service runs them: an execution controller in the service
// container, and the user application's queue connected to a recording notifier.
class AdvancedMessageActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The controller gets the recorded queue, so a window it asks for can be counted through
    // `user`.
    controller = std::make_shared<QELExecutionController>(nullptr, user.queue, nullptr,
                                                          QELExecutionController::Options{});
    ServiceContainer::registerService<QELExecutionController>(controller);
    policy.ItemId = "A1B2C3D4-0000-4000-8000-0000000000A1";
  }
  // The container is shared by the whole test program, so the entry is cleared; otherwise the next
  // test could find this test's controller.
  void TearDown() override { ServiceContainer::registerService<QELExecutionController>(nullptr); }

  // Launches with the same name share one file and so one path, which is what targets are keyed
  // by. An existing file is left untouched, so repeated and concurrent launches do not rewrite it.
  std::shared_ptr<QELProcInfo> program(const std::string& name, std::int32_t pid) {
    const auto file = root / ("/opt/tools/" + name);
    if (!std::filesystem::exists(file)) write(file, "#!/bin/sh\necho " + name + "\n");
    auto record = QELProcInfo::initWithProcessId(kSyntheticProcessId, ::getpid(), file.string());
    EXPECT_TRUE(record);
    // The record is made with the synthetic pid and given its launch pid afterwards. For example,
    // 1200 becomes kRealProcessIdLimit + 2200.
    if (record) record->pid = pidOf(pid);
    return record;
  }
  // An application bundle whose executable is `main`.
  std::shared_ptr<QELProcInfo> bundle(const std::string& folder, const std::string& identifier,
                                      std::int32_t pid) {
    const auto executable = testing_support::writeBundle(root / folder, identifier);
    auto record =
        QELProcInfo::initWithProcessId(kSyntheticProcessId, ::getpid(), executable.string());
    EXPECT_TRUE(record);
    if (record) record->pid = pidOf(pid);
    return record;
  }
  static DisplayAdvancedMessageContract message(std::int64_t type, std::string text = "Blocked") {
    DisplayAdvancedMessageContract action;
    action.messageType = type;
    action.message = std::move(text);
    action.title = "Velmora";
    return action;
  }
  // Every call starts with an empty result, so a difference between two launches of one program
  // comes from the controller's state or from the action, not from an earlier answer.
  QELPolicyEvaluationResult apply(const DisplayAdvancedMessageContract& action,
                                  QELProcInfo& process) {
    QELPolicyEvaluationResult result;
    applier.applyActionToProcess(action, policy, process, result);
    return result;
  }
  std::size_t windows() { return user.windows(); }
  // Returns a copy made under the lock, so a test can read the fields after the lock is gone. Null
  // means that the path has no target.
  std::shared_ptr<QELAdvancedMessageActionTarget> target(const std::string& path) {
    auto& targets = controller->advancedMessageActionTargets();
    std::lock_guard lock(targets.mutex);
    const auto found = targets.value.find(path);
    if (found == targets.value.end()) return nullptr;
    return std::make_shared<QELAdvancedMessageActionTarget>(*found->second);
  }

  testing_support::TestRoot root;
  testing_support::LogCapture log;
  testing_support::RecordedUserQueue user;
  // Shares the recorder held by `user`. It has to be declared after `user`, because its
  // initializer reads that member.
  std::shared_ptr<testing_support::RecordingNotifier> notifier = user.notifier;
  std::shared_ptr<QELExecutionController> controller;
  ApplicationControlPolicyContract policy;
  Applier applier;
};

// All steps launch the same file, so they work on one target. Pid 1200 is held, then denied when
// it comes again. The approval then lets pid 1300 run, and the target keeps that pid. Pid 1400 no
// longer matches it and is denied, which shows that one approval serves one launch.
TEST_F(AdvancedMessageActionTest, AJustificationHoldsTheLaunchAndItsAnswerLetsOneLaterLaunchRun) {
  const auto action = message(DisplayAdvancedMessageContract::justification);
  const auto path = program("tool", 0)->fileInfo->path();
  struct Step {
    const char* what;
    std::int32_t pid;
    // Approves the path just before this step's launch, as the user's answer would.
    bool approveFirst;
    bool held;                 // no answer now: the user's answer releases it
    std::int32_t response;     // when not held
    std::size_t windowsAfter;  // windows shown so far
    bool seen, approved;       // the target afterwards
  };
  const Step steps[] = {
      {"first launch: held, one window", 1200, false, true, kNoPolicy, 1, false, false},
      {"same pid before the answer: 21 and the window again", 1200, false, false, kDeny, 2, true,
       false},
      {"approved, a new pid runs once without a window", 1300, true, false, kAllow, 2, false, true},
      {"a third pid is denied and shown the window", 1400, false, false, kDeny, 3, true, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.approveFirst) controller->approveAdvancedMessageActionTarget(path);
    auto process = program("tool", step.pid);
    const auto result = apply(action, *process);
    // A held launch is one whose result may not be sent yet, so its kernel response is compared
    // only in the other steps.
    EXPECT_EQ(result.canSendResponseToKernel, !step.held);
    if (!step.held) {
      EXPECT_EQ(result.getKernelResponse(), step.response);
    }
    EXPECT_EQ(windows(), step.windowsAfter);
    // The target is read after the launch, so its pid is the one of the step just applied, even
    // where that launch was denied.
    const auto now = target(path);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->pid, pidOf(step.pid));
    EXPECT_EQ(now->seen, step.seen);
    EXPECT_EQ(now->approved, step.approved);
  }
  // The first window belongs to the held launch, which is why it carries pid 1200 and says that
  // the kernel response depends on the message.
  const auto shown = notifier->advancedMessages().front();
  EXPECT_EQ(shown.kernelResponseDependsOnMessage, true);
  EXPECT_EQ(shown.justificationRequired, true);
  EXPECT_EQ(shown.policyId, policy.ItemId);
  EXPECT_EQ(shown.title, "Velmora");
  EXPECT_EQ(shown.pid, pidOf(1200));

  // A cancelled window forgets the program: the next launch starts over.
  controller->cancelAdvancedMessageActionTarget(path);
  EXPECT_FALSE(target(path));
  // With the target gone this launch is held like the first step, although the step before it was
  // denied at once.
  EXPECT_FALSE(apply(action, *program("tool", 1500)).canSendResponseToKernel);
}

TEST_F(AdvancedMessageActionTest, TargetsAreApprovedAndCancelledOnlyWhereTheyExist) {
  // Approving a path without a target only logs; it must not create a target that would let a
  // later launch through.
  controller->approveAdvancedMessageActionTarget("/opt/none");
  EXPECT_EQ(log->count("Unable to find advanced message action target for '/opt/none'."), 1u);
  EXPECT_FALSE(target("/opt/none"));
  // Cancelling logs its line even when there is no target to remove.
  controller->cancelAdvancedMessageActionTarget("/opt/none");
  EXPECT_EQ(log->count("Cancelling advanced message action target for '/opt/none'."), 1u);

  const auto process = program("tool", 1200);
  // Only the launch creates the target that is approved below.
  apply(message(DisplayAdvancedMessageContract::warning), *process);
  const auto path = process->fileInfo->path();
  // A second approval must leave the same state as the first. Both flags are set here, whereas the
  // justification test expects `seen` to be false again after a launch has used the approval.
  for (int i = 0; i < 2; ++i) controller->approveAdvancedMessageActionTarget(path);
  const auto approved = target(path);
  ASSERT_TRUE(approved);
  EXPECT_TRUE(approved->seen && approved->approved);
}

TEST_F(AdvancedMessageActionTest, ATargetOfAnApprovedSudoCommandLetsTheParentShellsCommandRun) {
  auto process = program("tool", 1200);
  // The parent pid is the link: 700 here and in the target's `sudoSubprocessPid(700)` below. The
  // launch's own pid, made from 1200, differs from the target's.
  process->ppid = 700;
  const auto path = process->fileInfo->path();
  {
    auto& targets = controller->advancedMessageActionTargets();
    std::lock_guard lock(targets.mutex);
    // The target is put in by hand, under the lock that guards the map, so no earlier launch or
    // window is needed.
    targets.value[path] = std::make_shared<QELAdvancedMessageActionTarget>(
        QELAdvancedMessageActionTarget{sudoSubprocessPid(700), false, true});
  }
  const auto result = apply(message(DisplayAdvancedMessageContract::warning), *process);
  EXPECT_TRUE(result.canSendResponseToKernel);
  EXPECT_EQ(result.getKernelResponse(), kAllow);
  EXPECT_FALSE(target(path));  // served once
  // The approval was already there, so the user is not asked a second time.
  EXPECT_EQ(windows(), 0u);
}

TEST_F(AdvancedMessageActionTest, ADenyMessageDeniesAtOnceTellsTheTerminalAndQueuesItsWindow) {
  testing_support::PtyProcess terminal;
  // Without a pseudo-terminal the notice could not be read back, so the test is skipped rather
  // than failed.
  if (!terminal.started()) GTEST_SKIP() << "No pseudo-terminal can be made here";
  // The one real pid: the process that holds the test's terminal.
  auto process = program("tool", 0);
  // The notice goes to the terminal of the process with this pid, so an invented pid from `pidOf`
  // would leave nothing to read.
  process->pid = terminal.pid();
  const auto result = apply(message(DisplayAdvancedMessageContract::denied), *process);
  EXPECT_TRUE(result.canSendResponseToKernel);
  EXPECT_EQ(result.getKernelResponse(), kDeny);
  ASSERT_TRUE(result.storedEvent);
  EXPECT_EQ(result.storedEvent->policyId, policy.ItemId);
  // The deny is final when the window is queued; no answer from the user can change it.
  EXPECT_EQ(result.storedEvent->kernelResponseDependsOnMessage, false);
  EXPECT_EQ(terminal.read(2s), Applier::kTerminalNotice);
  EXPECT_EQ(windows(), 1u);
  // No target: a deny message without the offline fallback never looks at them.
  EXPECT_FALSE(target(process->fileInfo->path()));

  // A bundle's executable gets the window only.
  auto app = bundle("/Applications/Tool.app", "com.example.tool", 0);
  app->pid = terminal.pid();
  EXPECT_EQ(apply(message(DisplayAdvancedMessageContract::denied), *app).getKernelResponse(),
            kDeny);
  // Silence is expected here, so a short wait is enough. The window count below still rises from
  // one to two.
  EXPECT_EQ(terminal.read(300ms), "");
  EXPECT_EQ(windows(), 2u);
}

TEST_F(AdvancedMessageActionTest, AMessageWithoutAPolicyIdGetsTheNullId) {
  // Clears the id that `SetUp` gave, so the applier has to fall back to its constant and log that
  // it did.
  policy.ItemId.clear();
  const auto result = apply(message(DisplayAdvancedMessageContract::denied), *program("t", 1200));
  ASSERT_TRUE(result.storedEvent);
  EXPECT_EQ(result.storedEvent->policyId, std::string(Applier::kUnsetPolicyId));
  EXPECT_EQ(log->count("Policy id is not set for advanced message."), 1u);
}

TEST_F(AdvancedMessageActionTest, TokenValuesAreEscapedAndMissingOnesFollowTheSectionRules) {
  // `file` is the name the program is created under, so it also supplies the file name and
  // application name tokens.
  struct Case {
    const char* file;
    const char* message;
    std::string expected;  // inside the default style
  };
  // The file path token stands for the folder that holds the program, not for its full path, so
  // the second case ends in this folder.
  const auto folder = (root / "/opt/tools").string();
  // In the third case the text " by " lies inside the section and goes with it, leaving "a." from
  // the letter before the section and the full stop after it. The same token outside a section has
  // nothing to hide it and becomes "N/A".
  const Case cases[] = {
      // A downloaded file's name is text, never markup.
      {"<img src=x onerror='a()'>&\".sh", "{{file-name}}",
       "&lt;img src=x onerror=&#39;a()&#39;&gt;&amp;&quot;.sh"},
      {"Tool", "{{app-name}} in {{file-path}}", "Tool in " + folder},
      // An unsigned program: no publisher; its section goes, a bare token shows N/A.
      {"plain", "a{{publisher-info-section}} by {{publisher-info}}{{/publisher-info-section}}.",
       "a."},
      {"plain", "by {{publisher-info}}", "by N/A"},
      {"plain", "no tokens", "no tokens"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto result =
        apply(message(DisplayAdvancedMessageContract::denied, c.message), *program(c.file, 1200));
    ASSERT_TRUE(result.storedEvent);
    // A plain message is wrapped in the default style, so the comparison adds the prefix and
    // suffix around the expected text.
    EXPECT_EQ(result.storedEvent->message, std::string(ActionUtilities::kDefaultStylePrefix) +
                                               c.expected +
                                               std::string(ActionUtilities::kDefaultStyleSuffix));
  }
  // A message that is HTML already is kept as written; the launching process's name is
  // escaped too.
  auto launched = program("x", 1200);
  launched->setParentName("sh <&>");
  const auto html = apply(
      message(DisplayAdvancedMessageContract::denied, "<html><body>{{parent-name}}</body></html>"),
      *launched);
  ASSERT_TRUE(html.storedEvent);
  // The HTML gets no style wrapper, while its token is still replaced: `sh <&>` arrives with all
  // three special characters as entities.
  EXPECT_EQ(html.storedEvent->message, "<html><body>sh &lt;&amp;&gt;</body></html>");
}

TEST_F(AdvancedMessageActionTest, LaunchesFromTheNetworkSettingsPanesGetNoWindow) {
  constexpr auto kSettings = "com.apple.systempreferences";
  constexpr auto kNetwork = "com.apple.Network-Settings.extension";
  constexpr auto kWifi = "com.apple.wifi-settings-extension";
  constexpr auto kVpn = "com.apple.NetworkExtensionSettingsUI.NESettingsUIExtension";
  auto& tracker = controller->systemSettingsTracker();
  // System Settings has to be known to the tracker first, since the panes below name its pid, made
  // from 800, as their requestor.
  tracker.collectSystemSettingsLaunchInfo(
      *bundle("/System/Applications/System Settings.app", kSettings, 800));
  // Imitates one pane launch. The requestor is saved under the pane's identifier before the launch
  // itself is collected, so the tracker can join the two. The order matters because one identifier
  // is used again with another requestor.
  const auto launch = [&](const std::string& name, const char* identifier, std::int32_t pid,
                          std::int32_t requestor) {
    tracker.saveServiceExecutionContext(identifier, pidOf(requestor));
    auto record = bundle("/System/Library/ExtensionKit/" + name + ".appex", identifier, pid);
    tracker.collectSystemSettingsLaunchInfo(*record);
    return record;
  };
  struct Case {
    const char* what;
    std::shared_ptr<QELProcInfo> process;
    bool shown;
  };
  // A braced list is evaluated from left to right, so every requestor is tracked before the pane
  // that names it: 810 before 811, and 813 before 814. The VPN identifier is saved twice, with
  // requestors 810 and then 800, and each is collected before the next one is saved. The last
  // entry bypasses `launch`, so the tracker is told nothing about it.
  const Case cases[] = {
      {"Wi-Fi pane on its own", launch("Wi-Fi", kWifi, 810, 800), true},
      {"a VPN pane started by the Wi-Fi pane", launch("VPN", kVpn, 811, 810), false},
      {"the VPN pane straight from System Settings", launch("VPN2", kVpn, 812, 800), false},
      {"the network pane", launch("Network", kNetwork, 813, 800), true},
      {"Wi-Fi under the network pane", launch("Wi-Fi2", kWifi, 814, 813), false},
      {"a settings service System Settings did not start", bundle("/x.appex", kWifi, 815), true},
  };
  std::size_t shown = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = apply(message(DisplayAdvancedMessageContract::denied), *c.process);
    // A filtered launch leaves the result as it began, with no policy answer and no event, so this
    // message denies nothing.
    EXPECT_EQ(result.getKernelResponse(), c.shown ? kDeny : kNoPolicy);
    EXPECT_EQ(result.storedEvent.has_value(), c.shown);
    shown += c.shown;
  }
  EXPECT_EQ(windows(), shown);
  // The three filtered launches are both VPN panes and the Wi-Fi pane under the network pane.
  EXPECT_EQ(log->count("Service execution path is filtered = "), 3u);
}

TEST_F(AdvancedMessageActionTest, ASignInRequestIsSettledByTheUsersSignInWithinTheWait) {
  // Shortens the wait for the sign-in status to 0.3 seconds, so the late case ends quickly.
  write(root / "/etc/velmora/timing.json", R"({"authenticationStatusTimeout": 0.3})");
  struct Case {
    const char* what;
    std::int64_t status;
    bool late;
    bool runs;
  };
  const Case cases[] = {
      {"signed in", QELNotifierXPC::kAuthenticationSucceeded, false, true},
      {"sign-in failed", QELNotifierXPC::kAuthenticationFailed, false, false},
      {"signed in, but the answer comes after the wait", QELNotifierXPC::kAuthenticationSucceeded,
       true, false},
  };
  auto action = message(DisplayAdvancedMessageContract::authenticationRequest);
  // The configuration is optional and empty by default; it has to exist before its client id can
  // be set.
  action.authenticatorConfiguration.emplace();
  action.authenticatorConfiguration->clientId = "client-1";
  std::size_t shown = 0;
  std::int32_t pid = 1200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    notifier->authenticationStatus = c.status;
    // A late answer is held until the wait gave up, so the wait's end does not race it.
    notifier->holdAuthenticationReplies(c.late);
    const auto started = std::chrono::steady_clock::now();
    // Each round uses a new file name as well as a new pid, so no target from an earlier round can
    // settle the launch.
    const auto result = apply(action, *program("signin" + std::to_string(pid), pid));
    // Ten seconds is far above the 0.3 second wait. The limit catches a wait that never ends
    // without failing on a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the wait has its end";
    // Lets a held reply go only after `apply` has returned, which makes the third case late for
    // certain.
    notifier->holdAuthenticationReplies(false);
    // A failed sign-in and a missing answer end alike: the launch stays held and a window is
    // shown.
    EXPECT_EQ(result.canSendResponseToKernel, c.runs);
    if (c.runs) {
      EXPECT_EQ(result.getKernelResponse(), kAllow);
    }
    // Counts the rounds that do not run, so the window total goes 0, 1, 2.
    shown += !c.runs;
    EXPECT_EQ(windows(), shown);
    ++pid;
  }
  EXPECT_EQ(log->count("Notifier connection timed out waiting for checkAuthenticationStatus"), 1u);
  // The late answer still arrives (and finds nobody waiting); the notifier's thread that gives
  // it must be done before the notifier goes.
  for (int i = 0; i < 300 && log->count("Received reply with status = ") < 3; ++i)
    std::this_thread::sleep_for(10ms);
  // The loop above polls 300 times at 10 ms, about three seconds at most. This check then reports
  // a reply that never came.
  EXPECT_EQ(log->count("Received reply with status = "), 3u);
}

TEST_F(AdvancedMessageActionTest, TwoPoliciesSharingOneMessageActionKeepTheirOwnPolicyIds) {
  // One action object, as two policies that name the same action share it, applied for both
  // policies at once: each launch's event names its own policy.
  const auto action = message(DisplayAdvancedMessageContract::denied);
  ApplicationControlPolicyContract first;
  first.ItemId = "0E0A0301-7C1D-4E2B-9A55-000000000301";
  ApplicationControlPolicyContract second;
  second.ItemId = "0E0A0302-7C1D-4E2B-9A55-000000000302";
  // Creates the shared file before the threads start, so both only find it in place and neither
  // reads it while the other is writing.
  program("shared", 1);
  std::atomic<int> mismatches = 0;
  // Calls the applier directly instead of `apply()`, which would pass the fixture's single policy.
  // The action and the applier are shared by both threads, while the process record and the result
  // are made anew each time.
  const auto run = [&](const ApplicationControlPolicyContract& policy, std::int32_t firstPid) {
    for (int i = 0; i < 40; ++i) {
      auto process = program("shared", firstPid + i);
      QELPolicyEvaluationResult result;
      applier.applyActionToProcess(action, policy, *process, result);
      // A missing event counts as a mismatch too, and that test comes first so an empty optional
      // is not read.
      if (!result.storedEvent || result.storedEvent->policyId != policy.ItemId) ++mismatches;
    }
  };
  // The pid ranges 1000 to 1039 and 2000 to 2039 do not overlap, so no two launches share a pid.
  // `std::cref` keeps the thread from copying the policy.
  std::thread one(run, std::cref(first), 1000);
  std::thread two(run, std::cref(second), 2000);
  // Both threads use locals of this test by reference, so they have to end before the count is
  // read and the locals go away.
  one.join();
  two.join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace qel
