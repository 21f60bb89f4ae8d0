/*
 * Runs commands handed over by sudo through evaluation, the user's answer and the launch that
 * follows. The fixture loads five policies and builds a controller over a provider that records
 * the answers posted for launches. A test evaluates a command, which leaves a pending request if
 * the user must answer, and uses the returned event to wait on, complete or cancel it. A
 * completion that allows the command leaves one approved command under sudo's pid, and a launch
 * with that parent is checked against it. The tests read progress from counts() and from taken(),
 * which empties the record, so the order of the checks matters.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "enforcement/execution/QELEventController.h"
#include "enforcement/execution/QELExecutionController.h"
#include "enforcement/execution/QELSudoCommands.h"
#include "enforcement/execution/tests/RecordingEventProvider.h"
#include "enforcement/execution/tests/SudoReplies.h"
#include "enforcement/policy/actions/AdjustEffectiveProcessRightsContract.h"
#include "enforcement/policy/actions/CommandLineApprovalContract.h"
#include "enforcement/policy/actions/CommandLineJustificationContract.h"
#include "enforcement/policy/actions/DenyExecuteContract.h"
#include "enforcement/policy/actions/RunAsUserContract.h"
#include "enforcement/policy/config/tests/PolicySetFixture.h"
#include "enforcement/policy/records/QELEventProvider.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "enforcement/policy/records/SyntheticProcessIds.h"
#include "enforcement/policy/services/ServiceContainer.h"

namespace {

using qel::QELPolicyEvaluationResult;
using qel::QELSudoCommands;

// The repeated {0} puts the one argument in both tags: flag("EndsProcessing") gives
// <EndsProcessing>true</EndsProcessing>.
std::string flag(std::string_view element) { return fmt::format("<{0}>true</{0}>", element); }

using execution_testing::RecordingProvider;

// The sudo-related appliers as they act on the result: the command-line actions hold the
// command for the user and describe it in the stored event, run-as names the user.
class SudoApplier final : public qel::IActionApplier {
 public:
  // Nothing has no case of its own in the switch: it falls to the default, so the event is filled
  // but the result gets neither a response nor a hold.
  enum Kind { Deny, Justify, Approve, RunAs, Nothing };
  explicit SudoApplier(Kind kind) : kind_(kind) {}
  bool canApply() const override { return true; }
  // Fills path, pid and policy id before looking at the kind, so each kind leaves an event on the
  // result. The process must have its fileInfo, which is dereferenced without a check.
  void applyActionToProcess(const qel::XmlBasedContract&,
                            const qel::ApplicationControlPolicyContract& policy,
                            qel::QELProcInfo& process,
                            QELPolicyEvaluationResult& result) const override {
    // Takes over an event that an earlier applier left on the same result and creates one only if
    // there is none. A fresh event each time would lose what that applier wrote, such as the
    // run-as name when a rights action follows.
    auto& event = result.storedEvent ? *result.storedEvent : result.storedEvent.emplace();
    event.filePath = process.fileInfo->path();
    event.pid = process.pid;
    event.policyId = policy.ItemId;
    switch (kind_) {
      case Deny:
        result.setResponseToKernel(QELPolicyEvaluationResult::kDeny);
        break;
      case Approve:
        event.approvalTypeId = "7F3C8E20-1D2B-4A5C-9E8F-0A1B2C3D4E5F";
        // An approval is held exactly as a justification is, and the type id set above is all that
        // this applier does differently for the two.
        [[fallthrough]];
      case Justify:
        // Sets no response: the command stays undecided until the user answers.
        result.canSendResponseToKernel = false;
        break;
      case RunAs:
        event.sudoPluginInfo =
            std::map<std::string, qel::QELStoredEvent::SudoPluginValue>{{"runAsUsername", "ops"}};
        break;
      default:
        break;
    }
  }

 private:
  Kind kind_;
};

class QELSudoCommandsTest : public PolicySetFixture {
 protected:
  // The test process itself plays sudo by default, so this pid belongs to a process that runs for
  // the whole test. Tests that need several sudos at once pass their own numbers.
  static inline const std::int32_t kSudoPid = ::getpid();

  // The appliers, files and policies are in place before the controller is built, and the
  // controller is registered last, under its own type and under the service interface.
  void SetUp() override {
    registerApplier<qel::DenyExecuteContract>(SudoApplier::Deny);
    registerApplier<qel::CommandLineJustificationContract>(SudoApplier::Justify);
    registerApplier<qel::CommandLineApprovalContract>(SudoApplier::Approve);
    registerApplier<qel::RunAsUserContract>(SudoApplier::RunAs);
    registerApplier<qel::AdjustEffectiveProcessRightsContract>(SudoApplier::Nothing);
    // All six names get a file, but "other" has no filter and no policy below, which makes it the
    // command that no policy applies to.
    for (const auto* name : {"denied", "justify", "approve", "runas", "root", "other"})
      testing_support::writeFile(root / "/opt/apps" / name, "#!/bin/sh\n");

    using contract_tests::idList;
    // Ties a policy to one file name: byName("P1", "denied", 1, {"DENY"}) gives policy P1 with the
    // file filter F_denied and the action DENY. The filter items themselves are added further down
    // and must use the same "F_" prefix.
    const auto byName = [](std::string id, std::string name, int priority,
                           std::initializer_list<std::string_view> actions) {
      return policy(id, name, priority,
                    idList("PositiveFileFilterIds", {"F_" + name}) +
                        idList("ApplicationActionIds", actions) + flag("EndsProcessing"));
    };
    std::vector<Item> items = {
        item("DenyExecuteContract", "DENY"),
        item("CommandLineJustificationContract", "JUSTIFY"),
        item("CommandLineApprovalContract", "APPROVE"),
        item("RunAsUserContract", "RUNAS"),
        item("AdjustEffectiveProcessRightsContract", "ROOT"),
        byName("P1", "denied", 1, {"DENY"}),
        byName("P2", "justify", 2, {"JUSTIFY"}),
        byName("P3", "approve", 3, {"APPROVE"}),
        // Run-as wins over the rights action even when the rights action comes last.
        byName("P4", "runas", 4, {"RUNAS", "ROOT"}),
        byName("P5", "root", 5, {"ROOT"}),
        // Enabled later: the approved command would now be denied.
        byName("P0", "justify", 0, {"DENY"}),
    };
    for (const auto* name : {"denied", "justify", "approve", "runas", "root"})
      items.push_back(item("FileSpecificationFilterContract", std::string("F_") + name,
                           fmt::format("<FileSpec>{}</FileSpec>", name)));
    database().add(items);
    // P0 is in the database but not in this list, so "justify" is held for the user until a test
    // reloads with P0. Its priority 0 then comes before the 2 of P2.
    ASSERT_TRUE(reload({"P1", "P2", "P3", "P4", "P5"}));
    events = qel::QELEventController::create(root / "/events/QEEvents11.db");
    ASSERT_NE(events, nullptr);
    // The controller gets plain pointers to the configuration and to the event controller, so both
    // must outlive it.
    controller = std::make_shared<qel::QELExecutionController>(
        provider, qel::QELExecutionController::Options{&current, events.get()});
    qel::ServiceContainer::registerService<qel::QELExecutionController>(controller);
    qel::ServiceContainer::registerService<qel::IExecutionControllerService>(controller);
  }
  // Replaces the container's references with null, so that the controller can end with the
  // fixture. Left registered, it would outlive the event controller whose plain pointer it was
  // given.
  void TearDown() override {
    qel::ServiceContainer::registerService<qel::QELExecutionController>(nullptr);
    qel::ServiceContainer::registerService<qel::IExecutionControllerService>(nullptr);
  }

  // Files the applier under the contract type it serves, so each contract type has its own
  // instance with a fixed kind.
  template <typename Action>
  void registerApplier(SudoApplier::Kind kind) {
    qel::ServiceContainer::registerServiceType<Action, qel::IActionApplier>(
        std::make_shared<const SudoApplier>(kind), qel::IActionApplier::kServiceTypeKey);
  }

  std::string pathOf(const std::string& name) { return (root / "/opt/apps" / name).string(); }

  // The buffer the plug-in fills for "sudo <command>".
  qel::DecisionMessage sudoBuffer(const std::string& name, std::int32_t sudoPid = kSudoPid) {
    qel::DecisionMessage message{};
    message.type = qel::DecisionMessage::kTypeEvaluate;
    // The message carries a pid derived from sudo's, not sudo's own, while the later launch names
    // sudo itself as its parent. The two belong together only if both builders get the same
    // sudoPid.
    message.pid = qel::sudoSubprocessPid(sudoPid);
    message.ppid = ::getpid();
    message.euid = 1501;
    message.egid = 20;
    // A name that starts with a slash is taken as a full path; others are looked for among the
    // fixture's files.
    const auto path = name.starts_with('/') ? name : pathOf(name);
    qel::populateBufferFromString(path, message.path, sizeof message.path);
    // The argument text is the command path alone, so the command is evaluated as one without
    // further arguments.
    qel::populateBufferFromString(path, message.arguments, sizeof message.arguments);
    qel::populateBufferFromString("sudo", message.procName, sizeof message.procName);
    return message;
  }
  // The launch sudo makes once allowed: its parent is sudo.
  qel::DecisionMessage launchBySudo(const std::string& path, const std::string& arguments = "",
                                    std::int32_t sudoPid = kSudoPid) {
    qel::DecisionMessage message{};
    message.type = qel::DecisionMessage::kTypeEvaluate;
    message.pid = qel::kSyntheticProcessId;
    // The parent pid is what links this launch to an approved command; the launch's own pid plays
    // no part in the tests' expectations.
    message.ppid = sudoPid;
    message.euid = 1501;
    message.egid = 20;
    qel::populateBufferFromString(path, message.path, sizeof message.path);
    // Arguments form one string with line breaks between them, such as the shell, "-c" and the
    // path. An empty string is a launch whose arguments are not known.
    qel::populateBufferFromString(arguments, message.arguments, sizeof message.arguments);
    return message;
  }

  // What one evaluation replied, with the number of pending requests as it stood inside the reply
  // and not after the call returned.
  struct Evaluated {
    std::int64_t answer = 0;
    std::optional<qel::QELStoredEvent> event;
    std::size_t pendingAtReply = 0;
  };
  // Evaluates on the fixture's controller unless another one is given, and checks that exactly one
  // reply came. The callback writes to locals by reference, so this works only because the reply
  // comes before evaluateSudoCommand returns.
  Evaluated evaluate(const std::string& name, std::int32_t sudoPid = kSudoPid,
                     qel::QELExecutionController* on = nullptr) {
    auto& target = on ? *on : *controller;
    Evaluated evaluated;
    // Hides the fixture member of the same name inside this method; here it is a plain counter.
    int replies = 0;
    target.sudoCommands().evaluateSudoCommand(
        sudoBuffer(name, sudoPid), [&](std::int64_t answer, std::optional<qel::QELStoredEvent> e) {
          ++replies;
          evaluated.answer = answer;
          evaluated.event = std::move(e);
          // Calls back into the same object from within its reply, which is the only moment that
          // shows whether the request was recorded first.
          evaluated.pendingAtReply = target.sudoCommands().counts().requests;
        });
    EXPECT_EQ(replies, 1);
    return evaluated;
  }
  // Turns the evaluation's event into the user's answer by changing only the response. The pid
  // must stay as it was, since the completion finds the pending request by it. Without an event a
  // default one is used.
  qel::QELStoredEvent answered(const Evaluated& evaluated, std::int64_t response) {
    auto event = evaluated.event.value_or(qel::QELStoredEvent());
    event.response = response;
    return event;
  }
  QELSudoCommands& sudo() { return controller->sudoCommands(); }

  std::shared_ptr<RecordingProvider> provider = std::make_shared<RecordingProvider>();
  std::unique_ptr<qel::QELEventController> events;
  // Declared after the event controller because members are destroyed in reverse order, so this
  // reference goes first.
  std::shared_ptr<qel::QELExecutionController> controller;
  sudo_tests::SudoReplies replies;
};

TEST_F(QELSudoCommandsTest, CommandsAreAnsweredByTheirPolicies) {
  struct Case {
    std::string command;
    std::int64_t answer;
    bool hasEvent;
    std::size_t pending;
    std::string line;
  };
  // A denial replies without an event even though the applier filled one. Only the two held
  // commands leave a pending request; run-as and root are answered at once, but with an event.
  const std::vector<Case> cases = {
      {"other", 16, false, 0, "No policies apply to command"},
      {"denied", 32, false, 0, "Policy blocks command"},
      {"justify", 2, true, 1, "requires justification"},
      {"approve", 2, true, 1, "requires approval"},
      {"runas", 4, true, 0, "to run as user \"ops\""},
      {"root", 512, true, 0, "to run as root"},
  };
  // Each command gets a sudo of its own, 101 to 106, because the requests of "justify" and
  // "approve" stay pending to the end of the loop and must not be mixed up with later ones.
  std::int32_t sudoPid = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Earlier cases may have left requests, so only the growth counts: "approve" starts with the 1
    // left by "justify" and sees 2 at its reply, which gives 1, while "runas" starts with 2 and
    // still sees 2, which gives 0.
    const auto before = sudo().counts().requests;
    const auto evaluated = evaluate(c.command, ++sudoPid);
    EXPECT_EQ(evaluated.answer, c.answer);
    EXPECT_EQ(evaluated.event.has_value(), c.hasEvent);
    // Recorded before the reply, so that the plug-in's wait always finds it.
    EXPECT_EQ(evaluated.pendingAtReply - before, c.pending);
    EXPECT_TRUE(log->contains(c.line));
  }
  // Evaluating for sudo answers through the callback alone; nothing is posted to the event
  // provider.
  EXPECT_TRUE(provider->taken().empty());

  // A configuration that cannot be read defers to sudo and says why in the event.
  qel::QELCurrentConfig empty{{std::chrono::milliseconds(200), std::chrono::seconds(2)}};
  qel::QELExecutionController unconfigured(provider, {&empty, events.get()});
  // With policies this command is answered 32. Here it gets 16, as a command without policies
  // does, and only the error code in the event tells the two apart.
  const auto deferred = evaluate("denied", 200, &unconfigured);
  EXPECT_EQ(deferred.answer, 16);
  // Stops the test before the next check dereferences an event or a map that is not there.
  ASSERT_TRUE(deferred.event && deferred.event->sudoPluginInfo);
  EXPECT_EQ(deferred.event->sudoPluginInfo->at("evaluationErrorCode"),
            qel::QELStoredEvent::SudoPluginValue(std::int64_t{1}));
  EXPECT_TRUE(
      log->contains("Policy evaluation failed: no policies found in current configuration"));
  EXPECT_TRUE(log->contains("Deferring to sudo for command"));
}

TEST_F(QELSudoCommandsTest, AnsweredWaitLetsTheApprovedCommandRunOnceWithoutEvaluation) {
  const auto evaluated = evaluate("justify");
  ASSERT_EQ(evaluated.answer, 2);
  // The wait comes before the answer here, so it has to stay open until the completion below.
  sudo().awaitSudoCommandAdvancedMessageApproval(*evaluated.event, replies.awaitReply("wait"));
  EXPECT_FALSE(replies.has("wait"));
  EXPECT_EQ(sudo().counts().waits, 1u);
  // The window the user answered stands for this program: the answer approves it there too.
  const auto target = std::make_shared<qel::QELAdvancedMessageActionTarget>();
  {
    // The target is filed under the path from the stored event, which is how the completion can
    // find it. The block releases the lock before that completion runs.
    auto& targets = controller->advancedMessageActionTargets();
    std::lock_guard lock(targets.mutex);
    targets.value.emplace(evaluated.event->filePath.value_or(""), target);
  }

  // The completion moves the state on in one go: the wait gets 512, the pending request goes and
  // one approved command takes its place.
  sudo().completeSudoCommandApproval(answered(evaluated, 512));
  EXPECT_EQ(replies.waitFor("wait"), "512");
  // Approved but not seen: the target lets through the launch whose pid it names, never a
  // launch of that path by another process.
  EXPECT_TRUE(target->approved);
  EXPECT_FALSE(target->seen);
  EXPECT_EQ(sudo().counts().requests, 0u);
  EXPECT_EQ(sudo().counts().commands, 1u);

  // From now on a policy denies the command, but sudo's launch of it is the approved one.
  ASSERT_TRUE(reload({"P0", "P2"}));
  controller->evaluatePoliciesForBinary(launchBySudo(pathOf("justify")));
  // Reading the answers also clears them, so the check after the second launch sees that launch's
  // 21 alone.
  EXPECT_EQ(provider->taken(), std::vector<std::int32_t>{20});
  EXPECT_TRUE(log->contains("was previously approved for the sudo plugin"));
  EXPECT_EQ(sudo().counts().commands, 0u);
  // Only once: the next launch is evaluated and denied.
  controller->evaluatePoliciesForBinary(launchBySudo(pathOf("justify")));
  EXPECT_EQ(provider->taken(), std::vector<std::int32_t>{21});
}

TEST_F(QELSudoCommandsTest, OnlyTheApprovedPathOrAShellNamingItRuns) {
  // Completes the request before anyone waits, the reverse of the previous test. The ASSERT_EQ
  // leaves only this lambda, not the test that calls it.
  const auto approve = [&](std::int32_t sudoPid) {
    const auto evaluated = evaluate("justify", sudoPid);
    ASSERT_EQ(evaluated.answer, 2);
    sudo().completeSudoCommandApproval(answered(evaluated, 512));
    // Nobody waited: the answer waits for the plug-in's wait.
    sudo().awaitSudoCommandAdvancedMessageApproval(*evaluated.event,
                                                   replies.awaitReply(std::to_string(sudoPid)));
    EXPECT_EQ(replies.waitFor(std::to_string(sudoPid)), "512");
  };
  approve(kSudoPid);
  // Calling front() on an empty list would be undefined, so the test stops here if no shell is
  // known.
  ASSERT_FALSE(controller->validShells().empty());
  const auto shell = controller->validShells().front();
  // An answer of nullopt means that the launch was not handled and nothing was posted.
  // commandsLeft is the number of approved commands after the case.
  struct Case {
    std::string what;
    qel::DecisionMessage launch;
    std::optional<std::int32_t> answer;
    std::size_t commandsLeft;
  };
  // All cases share the one approval made above, so their order matters: each mismatch must leave
  // it in place, and the last case uses it up. The shell cases show that the text after "-c" must
  // be the approved path and nothing else; a matching start, as with "blk" appended, is not
  // enough.
  const std::vector<Case> cases = {
      {"another parent", launchBySudo(pathOf("other"), "", kSudoPid + 1), std::nullopt, 1},
      {"another path", launchBySudo(pathOf("other")), 21, 1},
      {"a shell without the path", launchBySudo(shell, shell + "\n-c\n/bin/true"), 21, 1},
      {"a path that is not a shell", launchBySudo(pathOf("other"), pathOf("justify")), 21, 1},
      {"a shell naming a longer path",
       launchBySudo(shell, shell + "\n-c\n" + pathOf("justify") + "blk"), 21, 1},
      {"a shell running more after the path",
       launchBySudo(shell, shell + "\n-c\n" + pathOf("justify") + "; rm -rf /tmp/x"), 21, 1},
      {"a shell whose command goes on after a line break",
       launchBySudo(shell, shell + "\n-c\n" + pathOf("justify") + "\nrm -rf /tmp/x"), 21, 1},
      {"a shell running a substitution first",
       launchBySudo(shell, shell + "\n-c\n$(id)\n" + pathOf("justify")), 21, 1},
      {"a shell naming the path", launchBySudo(shell, shell + "\n-c\n" + pathOf("justify")), 20, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The return value says that the launch was dealt with, not that it was allowed: a mismatch
    // under the right parent returns true and posts 21.
    const bool handled = sudo().checkForApprovedSudoCommandMatchingMessage(c.launch);
    EXPECT_EQ(handled, c.answer.has_value());
    const auto taken = provider->taken();
    EXPECT_EQ(taken, c.answer ? std::vector<std::int32_t>{*c.answer} : std::vector<std::int32_t>{});
    EXPECT_EQ(sudo().counts().commands, c.commandsLeft);
  }
  EXPECT_TRUE(log->contains("unexpectedly does not match the command"));
  EXPECT_TRUE(log->contains("because it is a shell"));

  // Launches see no arguments under fanotify: there only the exact path matches.
  approve(kSudoPid);
  EXPECT_TRUE(sudo().checkForApprovedSudoCommandMatchingMessage(launchBySudo(shell)));
  EXPECT_EQ(provider->taken(), std::vector<std::int32_t>{21});
  EXPECT_TRUE(sudo().checkForApprovedSudoCommandMatchingMessage(launchBySudo(pathOf("justify"))));
  EXPECT_EQ(provider->taken(), std::vector<std::int32_t>{20});
}

// An approved command that sudo never launched ends with that sudo: a later process with its
// pid finds nothing approved.
TEST_F(QELSudoCommandsTest, AnApprovedCommandEndsWithItsSudo) {
  const auto evaluated = evaluate("justify", 4100);
  ASSERT_EQ(evaluated.answer, 2);
  sudo().completeSudoCommandApproval(answered(evaluated, 512));
  ASSERT_EQ(sudo().counts().commands, 1u);
  // The neighbouring pid 4101 must leave the approval alone; only the exit of 4100 removes it.
  sudo().sudoProcessExited(4101);
  EXPECT_EQ(sudo().counts().commands, 1u) << "another process";
  sudo().sudoProcessExited(4100);
  EXPECT_EQ(sudo().counts().commands, 0u);
  EXPECT_TRUE(log->contains("Sudo process 4100 ended without launching its approved command"));
  // False leaves the launch to the ordinary evaluation, and no answer is posted for it here.
  EXPECT_FALSE(
      sudo().checkForApprovedSudoCommandMatchingMessage(launchBySudo(pathOf("justify"), "", 4100)));
  EXPECT_TRUE(provider->taken().empty());
}

TEST_F(QELSudoCommandsTest, WaitsEndWithTheirOwnAnswersAndOnlyPendingPidsChange) {
  // No entry: the wait replies nothing at once.
  auto nobody = qel::QELStoredEvent();
  nobody.pid = qel::sudoSubprocessPid(999);
  sudo().awaitSudoCommandAdvancedMessageApproval(nobody, replies.awaitReply("nobody"));
  // With a limit of zero the reply must already be there, so this also proves that it came during
  // the call. "nil" is an empty reply, while "none" would mean that no reply came.
  EXPECT_EQ(replies.waitFor("nobody", std::chrono::milliseconds(0)), "nil");
  // A completion for a pid nobody evaluated changes nothing.
  nobody.response = 512;
  sudo().completeSudoCommandApproval(nobody);
  EXPECT_EQ(sudo().counts().commands, 0u);
  EXPECT_EQ(sudo().counts().requests, 0u);

  // The first and the cancelled request hold the same command under different sudo pids, so
  // answers matched by path instead of pid would reach the wrong wait.
  const auto first = evaluate("justify", 501);
  const auto second = evaluate("approve", 502);
  const auto cancelled = evaluate("justify", 503);
  for (const auto* e : {&first, &second, &cancelled}) ASSERT_EQ(e->answer, 2);
  sudo().awaitSudoCommandAdvancedMessageApproval(*first.event, replies.awaitReply("first"));
  sudo().awaitSudoCommandAdvancedMessageApproval(*second.event, replies.awaitReply("second"));
  sudo().awaitSudoCommandAdvancedMessageApproval(*cancelled.event, replies.awaitReply("cancelled"));
  EXPECT_EQ(sudo().counts().waits, 3u);

  // In the other order than they waited; each gets its own answer, once.
  sudo().completeSudoCommandApproval(answered(second, 32));
  EXPECT_EQ(replies.waitFor("second"), "32");
  EXPECT_FALSE(replies.has("first"));
  // A cancelled request still ends its wait, with -2, and leaves no approved command behind.
  sudo().cancelSudoCommandApproval(*cancelled.event);
  EXPECT_EQ(replies.waitFor("cancelled"), "-2");
  sudo().completeSudoCommandApproval(answered(first, 512));
  EXPECT_EQ(replies.waitFor("first"), "512");
  // The request of "first" is already gone, so this second answer must neither reply again nor
  // take back the approval given with 512.
  sudo().completeSudoCommandApproval(answered(first, 32));
  for (const auto* name : {"first", "second", "cancelled"}) EXPECT_EQ(replies.count(name), 1);
  const auto left = sudo().counts();
  EXPECT_EQ(left.requests, 0u);
  EXPECT_EQ(left.waits, 0u);
  // Only "first" was answered with 512; the 32 for "second" and the cancellation approve nothing.
  EXPECT_EQ(left.commands, 1u);
}

}  // namespace
