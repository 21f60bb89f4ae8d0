/*
 * Applies the registered process actions to launches of one fixture file: effective rights, user
 * messages, command line prompts, running as another user and group membership. `apply()` finds
 * the applier by the action's type and returns a fresh result; the tests then check that result,
 * the log, and the calls that reached a recording notifier or manager. The directory, the
 * configuration and the service container are shared by the whole process. `SetUp` therefore has
 * to fill in the directory and the agent id before an action is applied.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/config/util/Base64.h"
#include "enforcement/execution/notification/QELNotificationQueue.h"
#include "enforcement/policy/actions/AdjustEffectiveProcessRightsContract.h"
#include "enforcement/policy/actions/CommandLineApprovalContract.h"
#include "enforcement/policy/actions/CommandLineJustificationContract.h"
#include "enforcement/policy/actions/DisplayUserMessageContract.h"
#include "enforcement/policy/actions/JITGroupMembershipContract.h"
#include "enforcement/policy/actions/RunAsUserContract.h"
#include "enforcement/policy/config/QELCurrentConfig.h"
#include "enforcement/policy/evaluation/QELPolicyEvaluationResult.h"
#include "enforcement/policy/log/LogMessage.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "enforcement/policy/records/SyntheticProcessIds.h"
#include "enforcement/policy/services/EvaluationServices.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "extension/actions/QELActionAppliers.h"
#include "platform/directory/Directory.h"
#include "platform/directory/linux/AccountFilesDirectory.h"
#include "testing/fakeuserapp/NotifierEndpoint.h"
#include "testing/fakeuserapp/RecordingNotifier.h"
#include "testing/support/TestRoot.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAgentId = "A0000000-0000-4000-8000-000000000001";

// A just-in-time manager that records what it is asked to do.
struct RecordingJITManager final : IJITManagerService {
  std::int64_t adminGroupMembershipForUser(const std::string&) override { return 0; }
  bool manageUser(const std::string& user, std::int32_t pid, const std::string& group,
                  std::int64_t options, std::uint64_t timeInGroup) override {
    std::lock_guard lock(mutex);
    // Puts the arguments in one string, so a test can compare whole calls and their order, as in
    // "alice", the pid, then "admin 3 120".
    calls.push_back(fmt::format("{} {} {} {} {}", user, pid, group, options, timeInGroup));
    return true;
  }
  std::mutex mutex;
  std::vector<std::string> calls;
};

// The actions as the execution controller applies them, to launches of fixture files by a
// fixture user, with the agent's id configured.
class ProcessActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configureLogMessageForTesting({"qeld", "--debug"});
    QELActionAppliers::registerAll();
    // The uid 1501 is the one `launch` puts in its records, which is how a launch resolves to the
    // name "alice".
    testing_support::writeFile(root / "/accounts/etc/passwd",
                               "alice:x:1501:1501:Alice:/Users/alice:/bin/sh\n");
    testing_support::writeFile(root / "/accounts/etc/group", "alice:x:1501:\n");
    // User lookups read the two files above instead of the accounts of the machine running the
    // tests.
    platform::setDirectoryServiceForTesting(
        std::make_shared<platform::AccountFilesDirectory>(root / "/accounts"));
    // Events for the sudo plugin are expected to carry this agent id.
    QELCurrentConfig::sharedConfig().reload({{"agentId", kAgentId}}, std::nullopt);
    // The folder name contains a space, so a path that was cut at spaces would fail the
    // comparisons.
    tool = root / "/opt/Vendor Apps/tool";
    testing_support::writeFile(tool, "#!/bin/sh\n");
  }
  void TearDown() override {
    // Takes the fixture directory away again, as its files belong to this test's root.
    platform::setDirectoryServiceForTesting(nullptr);
    configureLogMessageForTesting({"qeld"});
  }

  template <typename Action>
  static std::shared_ptr<const IActionApplier> applierFor() {
    return ServiceContainer::getServiceTypeWithKey<IActionApplier>(IActionApplier::kServiceTypeKey,
                                                                   typeid(Action));
  }

  // A launch of the tool by alice under that name and pid.
  std::shared_ptr<QELProcInfo> launch(std::string name = "tool",
                                      std::int32_t pid = kSyntheticProcessId) {
    auto record = QELProcInfo::initWithProcessId(pid, ::getpid(), tool.string());
    EXPECT_NE(record, nullptr);
    if (!record) return record;
    record->uid = 1501;
    record->gid = 1501;
    // The name becomes the parent's name, not the tool's. With "sudo" or "bash" a test chooses
    // which program started the launch.
    record->setParentName(std::move(name));
    // The angle brackets show whether a message passes the command line on as it is or escapes it.
    record->CommandlineArray = {"tool", "--flag", "<x>"};
    record->Commandline = "tool --flag <x>";
    return record;
  }

  // An empty policy id is allowed and is how the tests reach the fallback ids.
  template <typename Action>
  QELPolicyEvaluationResult apply(const Action& action, QELProcInfo& process,
                                  std::string policyId = "P1") {
    ApplicationControlPolicyContract policy;
    policy.ItemId = std::move(policyId);
    QELPolicyEvaluationResult result;
    const auto applier = applierFor<Action>();
    EXPECT_NE(applier, nullptr) << Action::kTypeName;
    // A missing applier has already failed the expectation above; the check keeps the test from
    // crashing and returns an untouched result.
    if (applier) applier->applyActionToProcess(action, policy, process, result);
    return result;
  }

  testing_support::TestRoot root;
  testing_support::LogCapture log;
  fs::path tool;
};

TEST_F(ProcessActionsTest, EffectiveRightsActionsOnlySayTheyAreNoLongerSupported) {
  const std::string line = "Adjusting process rights for processes is no longer supported!";
  const struct {
    std::uint32_t euid, egid;
    bool logged;
  } cases[] = {{0, 0, false}, {501, 0, true}, {0, 20, true}, {501, 20, true}};
  // Only the rights cases with a nonzero user or group id log the line; 0/0 asks for no change and
  // stays quiet.
  const auto process = launch();
  ASSERT_TRUE(process);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.euid << "/" << c.egid);
    // The log collects lines from every round, so each case compares the growth and not the total.
    const auto before = log->count(line);
    AdjustEffectiveProcessRightsContract action;
    action.EUID = c.euid;
    action.EGID = c.egid;
    const auto result = apply(action, *process);
    EXPECT_EQ(log->count(line) - before, c.logged ? 1u : 0u);
    EXPECT_EQ(result.getKernelResponse(), QELPolicyEvaluationResult::kNoPolicy);
    EXPECT_TRUE(result.canSendResponseToKernel);
    EXPECT_FALSE(result.storedEvent);
  }
}

TEST_F(ProcessActionsTest, UserMessagesReachTheUserApplicationWithTheLaunchFilledIn) {
  auto notifier = std::make_shared<testing_support::RecordingNotifier>();
  testing_support::NotifierEndpoint endpoint(notifier);
  auto queue = std::make_shared<QELNotificationQueue>();
  auto connection = QELXPCConnection::initClient(endpoint.endpoint());
  ASSERT_TRUE(connection);
  connection->setRemoteInterface(QELXPCNotifierInterface::notifierInterface());
  connection->resume();
  // Connects the queue to the recorder: what the applier puts in the queue goes over this
  // connection to the endpoint and on to the notifier.
  queue->setNotifierConnection(connection);
  // The queue is registered under this key because the applier looks it up there, not by type
  // alone.
  ServiceContainer::registerService<QELNotificationQueue>(queue,
                                                          QELNotificationQueue::kCopyHelperKey);

  const auto process = launch();
  ASSERT_TRUE(process);
  const std::string path = process->fileInfo->path();
  const std::string folder = fs::path(path).parent_path().string();
  const std::string pid = std::to_string(kSyntheticProcessId);
  // The placeholders stand for the file name, its folder, its path, the pid and the command line,
  // numbered from 0 to 4. The command line is filled in only if the message itself contains "{4}",
  // so a title that uses it alone keeps the braces. Unknown or empty braces, as in "{9} {}", also
  // stay as written.
  const struct {
    const char* message;
    const char* title;
    std::string shown;  // message|title as the user application gets them
  } cases[] = {
      {"{0}|{1}|{2}|{3}|{4}", "T {0} {4}",
       "tool|" + folder + "|" + path + "|" + pid + "|tool --flag <x>|T tool tool --flag <x>"},
      // The command line only when the message asks for it, the title's "{4}" stays.
      {"Blocked {0} ({3})", "{4} on {0}", "Blocked tool (" + pid + ")|{4} on tool"},
      {"{0}{0} {9} {}", "{2}", "tooltool {9} {}|" + path},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    DisplayUserMessageContract action;
    action.Message = c.message;
    action.Title = c.title;
    action.IconType = 2;
    const auto result = apply(action, *process);
    EXPECT_FALSE(result.storedEvent);
    EXPECT_EQ(result.getKernelResponse(), QELPolicyEvaluationResult::kNoPolicy);
    expected.push_back("postNotificationWithCustomMessage:withTitle: " + c.shown);
  }
  // The calls arrive over the connection, so the test waits for as many as it queued and then
  // compares their text and order.
  EXPECT_EQ(notifier->waitForCalls(expected.size()), expected);
  EXPECT_EQ(log->count(fmt::format("Adding display message event to queue for process {} ({}).",
                                   kSyntheticProcessId, path)),
            std::size(cases));

  // Without the queue the action only says so.
  ServiceContainer::registerService<QELNotificationQueue>(nullptr,
                                                          QELNotificationQueue::kCopyHelperKey);
  DisplayUserMessageContract action;
  action.Message = "lost";
  // The missing queue must not stop the applier; the log line below is the only trace.
  apply(action, *process);
  EXPECT_TRUE(log->contains("QELNotificationQueue service not found in container."));
  connection->invalidate();
}

TEST_F(ProcessActionsTest, CommandLineActionsPrepareTheEventForTheSudoPlugin) {
  const auto outside = launch("bash");
  // Launches that sudo asks about differ from ordinary ones in two ways here: the parent's name is
  // "sudo" and the pid comes from `sudoSubprocessPid`.
  const auto sudo = launch("sudo", sudoSubprocessPid(4242));
  ASSERT_TRUE(outside && sudo);
  const std::string encodedPrompt = zv::base64Encode("Run {{file-name}} as <admin>?");
  // Sent in Base64 with line breaks; the prompt stays plain text.
  std::string wrapped;
  // Cuts the text into lines of eight characters; `substr` stops at the end, so a shorter last
  // piece is fine. The approval has to drop the line breaks before decoding.
  for (std::size_t i = 0; i < encodedPrompt.size(); i += 8)
    wrapped += encodedPrompt.substr(i, 8) + "\n";
  // The token became the file name "tool", while `<admin>` is kept unescaped, because this prompt
  // is not HTML.
  const std::string prompt = "Run tool as <admin>?";

  // Both rounds must prepare the same kind of event. Being outside sudo only adds a log line and
  // leaves the operation at 0 instead of 3.
  for (const bool underSudo : {false, true}) {
    SCOPED_TRACE(underSudo ? "a command sudo asks about" : "an ordinary launch");
    auto& process = underSudo ? *sudo : *outside;
    const std::int64_t operation = underSudo ? 3 : 0;

    CommandLineApprovalContract approval;
    approval.message = wrapped;
    // In the sudo round the approval type and policy id are both left out, so the same pass covers
    // the null ids that replace them.
    if (!underSudo) approval.approvalTypeId = "T1";
    const auto approved = apply(approval, process, underSudo ? "" : "P1");
    // The launch waits for the approval either way.
    EXPECT_FALSE(approved.canSendResponseToKernel);
    ASSERT_TRUE(approved.storedEvent);
    const auto& event = *approved.storedEvent;
    EXPECT_EQ(event.pid, process.pid);
    EXPECT_EQ(event.filePath, process.fileInfo->path());
    EXPECT_TRUE(event.fileSHA256);
    EXPECT_EQ(event.showMessage, true);
    EXPECT_EQ(event.kernelResponseDependsOnMessage, true);
    EXPECT_EQ(event.justificationRequired, true);
    EXPECT_EQ(event.agentId, kAgentId);
    EXPECT_EQ(event.policyId, underSudo ? "00000000-0000-0000-0000-000000000000" : "P1");
    EXPECT_EQ(event.approvalTypeId, underSudo ? "00000000-0000-0000-0000-000000000000" : "T1");
    EXPECT_EQ(event.message, prompt);
    EXPECT_EQ(event.operation, operation);

    CommandLineJustificationContract justification;
    justification.question = encodedPrompt;
    const auto justified = apply(justification, process, underSudo ? "" : "P2");
    // Unlike the approval, the justification does not hold back the kernel response, although its
    // event still requires a justification.
    EXPECT_TRUE(justified.canSendResponseToKernel);
    ASSERT_TRUE(justified.storedEvent);
    EXPECT_EQ(justified.storedEvent->policyId,
              underSudo ? "00000000-0000-0000-0000-000000000000" : "P2");
    EXPECT_EQ(justified.storedEvent->message, prompt);
    EXPECT_EQ(justified.storedEvent->justificationRequired, true);
    EXPECT_EQ(justified.storedEvent->agentId, kAgentId);
    EXPECT_FALSE(justified.storedEvent->approvalTypeId);
    EXPECT_EQ(justified.storedEvent->operation, operation);

    RunAsUserContract runAs;
    runAs.ItemId = "R1";
    runAs.username = "builder";
    runAs.authenticatePassword = true;
    runAs.promptDelay = 30;
    const auto ranAs = apply(runAs, process);
    EXPECT_TRUE(ranAs.canSendResponseToKernel);
    ASSERT_TRUE(ranAs.storedEvent);
    EXPECT_EQ(ranAs.storedEvent->kernelResponseDependsOnMessage, true);
    EXPECT_EQ(ranAs.storedEvent->operation, operation);
    EXPECT_FALSE(ranAs.storedEvent->message);
    // The whole map is compared, so an extra key would fail as well. The value types count too:
    // the whole number 30 has to arrive as the double 30.0.
    EXPECT_EQ(ranAs.storedEvent->sudoPluginInfo,
              (std::map<std::string, QELStoredEvent::SudoPluginValue>{
                  {"runAsUsername", std::string("builder")},
                  {"authenticatePassword", true},
                  {"promptDelay", 30.0},
                  {"actionItemId", std::string("R1")}}));
  }
  // The loop ran each action twice but only the "bash" round was outside sudo, so each of these
  // three notices appears once.
  EXPECT_EQ(log->count(fmt::format("CLI Approval Message action invoked outside of sudo plugin "
                                   "context (pname = bash, pid = {})",
                                   kSyntheticProcessId)),
            1u);
  EXPECT_EQ(log->count("CLI Justification Message action invoked outside of sudo plugin context"),
            1u);
  EXPECT_EQ(log->count("Run As User action invoked outside of sudo plugin context"), 1u);
  // These come from the other round, where the ids were empty, and therefore also appear once
  // each.
  EXPECT_EQ(log->count("Policy ID is not set for CLI approval message."), 1u);
  EXPECT_EQ(log->count("Approval type ID is not set for CLI approval message."), 1u);
  EXPECT_EQ(log->count("Policy ID is not set for CLI justification message."), 1u);
  EXPECT_TRUE(log->contains(fmt::format("Applying CLI Approval for process {} (pid {}); prompt: {}",
                                        outside->fileInfo->path(), kSyntheticProcessId, prompt)));
  EXPECT_TRUE(log->contains("Applying Run As User action for process"));

  // A prompt that is not Base64 text leaves the event without a message.
  CommandLineApprovalContract broken;
  // The text has five characters, while Base64 comes in groups of four, so it cannot be decoded.
  broken.message = "QUJD=";
  const auto result = apply(broken, *sudo);
  ASSERT_TRUE(result.storedEvent);
  EXPECT_FALSE(result.storedEvent->message);
}

// The contracts are shared by every evaluation: each event carries the policy it was applied
// for, however many evaluate the same action at once.
TEST_F(ProcessActionsTest, ConcurrentEvaluationsOfOneActionKeepTheirOwnPolicy) {
  CommandLineApprovalContract shared;
  shared.message = zv::base64Encode("Approve?");
  shared.approvalTypeId = "T1";
  std::vector<std::thread> threads;
  std::atomic<int> mismatches = 0;
  for (const std::string policyId : {"P1", "P2"}) {
    // The policy id is captured by value because the loop variable ends with its round, before the
    // thread does. The action and the counter are shared by reference until the joins below.
    threads.emplace_back([&, policyId] {
      // The two threads use different sudo pids, 11 and 12, so only the action and the appliers
      // are shared between them.
      const auto process = launch("sudo", sudoSubprocessPid(policyId == "P1" ? 11 : 12));
      if (!process) return;
      for (int i = 0; i < 20; ++i) {
        const auto result = apply(shared, *process, policyId);
        // Counts a missing event as a mismatch, checking for it before the policy id is read.
        if (!result.storedEvent || result.storedEvent->policyId != policyId) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, 0);
}

TEST_F(ProcessActionsTest, GroupMembershipGoesThroughTheJustInTimeManager) {
  auto manager = std::make_shared<RecordingJITManager>();
  // The applier looks the manager up in the container, so the recorder has to be there before the
  // first `apply`.
  ServiceContainer::registerService<IJITManagerService>(manager);
  const auto process = launch();
  ASSERT_TRUE(process);
  const struct {
    bool removeOnExit, suppressSudoPassword;
    // The expected number adds 1 for leaving the group on exit and 2 for suppressing the sudo
    // password, so both together give 3.
    int options;
  } cases[] = {{true, true, 3}, {false, true, 2}, {true, false, 1}, {false, false, 0}};
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    JITGroupMembershipContract action;
    action.group = "admin";
    action.removeOnExit = c.removeOnExit;
    action.suppressSudoPassword = c.suppressSudoPassword;
    action.timeInGroupSec = 120;
    const auto result = apply(action, *process);
    // Group membership does not decide the launch: the manager is called and the result keeps its
    // starting answer.
    EXPECT_EQ(result.getKernelResponse(), QELPolicyEvaluationResult::kNoPolicy);
    expected.push_back(fmt::format("alice {} admin {} 120", kSyntheticProcessId, c.options));
  }
  EXPECT_EQ(manager->calls, expected);
  EXPECT_TRUE(log->contains(
      "group 'admin', removeOnExit '1', timeInGroup '120', suppressSudoPassword '1'..."));

  // A user the directory does not know, and no manager at all, change nothing.
  process->uid = 4321;
  JITGroupMembershipContract action;
  action.group = "admin";
  apply(action, *process);
  EXPECT_TRUE(log->contains("Unable to get username for '4321'."));
  // Taking the manager out of the container leaves the recorder alive through the local pointer,
  // so its calls can still be counted.
  ServiceContainer::registerService<IJITManagerService>(nullptr);
  // The known uid is put back so that the name lookup succeeds again and the launch gets as far as
  // the missing manager.
  process->uid = 1501;
  apply(action, *process);
  EXPECT_TRUE(log->contains("QELJITManager service not found in container."));
  // The count is still the four calls of the loop: neither the unknown user nor the missing
  // manager added one.
  EXPECT_EQ(manager->calls.size(), expected.size());
}

}  // namespace
}  // namespace qel
