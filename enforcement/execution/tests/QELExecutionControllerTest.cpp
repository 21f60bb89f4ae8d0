#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>

#include "enforcement/execution/QELAuthorizationDBManager.h"
#include "enforcement/execution/QELEventController.h"
#include "enforcement/execution/QELExecutionController.h"
#include "enforcement/execution/notification/QELNotificationQueue.h"
#include "enforcement/execution/tests/RecordingEventProvider.h"
#include "enforcement/policy/actions/AdjustEffectiveProcessRightsContract.h"
#include "enforcement/policy/actions/AllowCopyContract.h"
#include "enforcement/policy/actions/DenyExecuteContract.h"
#include "enforcement/policy/actions/DisplayAdvancedMessageContract.h"
#include "enforcement/policy/actions/DisplayUserMessageContract.h"
#include "enforcement/policy/actions/QuarantineFileContract.h"
#include "enforcement/policy/config/tests/PolicySetFixture.h"
#include "enforcement/policy/filters/SecurityRatingFilterContract.h"
#include "enforcement/policy/records/LaunchFacts.h"
#include "enforcement/policy/records/QELEventProvider.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "enforcement/policy/records/SyntheticProcessIds.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "platform/authorization/ScriptedAuthorizationDatabase.h"
#include "platform/directory/linux/AccountFilesDirectory.h"
#include "testing/fakeuserapp/NotifierEndpoint.h"
#include "testing/fakeuserapp/RecordingNotifier.h"
#include "testing/support/SqliteTool.h"

namespace {

using qel::QELPolicyEvaluationResult;
using namespace std::chrono_literals;

std::string flag(std::string_view element) { return fmt::format("<{0}>true</{0}>", element); }

using execution_testing::RecordingProvider;

// Appliers that act as the real ones would on the result, and record each call as
// "<action id>:apply" or "<action id>:after".
class TestApplier final : public qel::IActionApplier {
 public:
  enum Kind { Deny, Allow, HoldForPrompt, AfterApproval, Throws, Nothing };
  TestApplier(Kind kind, std::vector<std::string>& calls, std::mutex& mutex)
      : kind_(kind), calls_(calls), mutex_(mutex) {}
  bool canApply() const override { return kind_ != AfterApproval; }
  bool hasAfterApproval() const override { return kind_ == AfterApproval; }
  void applyActionToProcess(const qel::XmlBasedContract& action,
                            const qel::ApplicationControlPolicyContract&, qel::QELProcInfo& process,
                            QELPolicyEvaluationResult& result) const override {
    record(action.ItemId + ":apply");
    switch (kind_) {
      case Deny:
        result.setResponseToKernel(QELPolicyEvaluationResult::kDeny);
        break;
      case Allow:
        result.setResponseToKernel(QELPolicyEvaluationResult::kAllow);
        break;
      case HoldForPrompt: {
        // As a waiting prompt does: its target is registered and the answer is held.
        const auto controller = qel::ServiceContainer::getService<qel::QELExecutionController>();
        std::lock_guard lock(controller->advancedMessageActionTargets().mutex);
        controller->advancedMessageActionTargets().value[process.fileInfo->path()] = nullptr;
        result.canSendResponseToKernel = false;
        break;
      }
      case Throws:
        throw std::runtime_error("the quarantine folder is gone");
      default:
        break;
    }
  }
  void afterApproval(const qel::XmlBasedContract& action,
                     const qel::ApplicationControlPolicyContract&,
                     QELPolicyEvaluationResult&) const override {
    record(action.ItemId + ":after");
  }

 private:
  void record(std::string call) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  Kind kind_;
  std::vector<std::string>& calls_;
  std::mutex& mutex_;
};

class QELExecutionControllerTest : public PolicySetFixture {
 protected:
  static constexpr std::int64_t kNow = 1'800'000'000;

  void SetUp() override {
    registerApplier<qel::DenyExecuteContract>(TestApplier::Deny);
    registerApplier<qel::DisplayUserMessageContract>(TestApplier::Allow);
    registerApplier<qel::DisplayAdvancedMessageContract>(TestApplier::HoldForPrompt);
    registerApplier<qel::AllowCopyContract>(TestApplier::AfterApproval);
    registerApplier<qel::QuarantineFileContract>(TestApplier::Throws);
    registerApplier<qel::AdjustEffectiveProcessRightsContract>(TestApplier::Nothing);
    for (const auto* name : {"denied", "allowed", "held", "actions", "other"})
      testing_support::writeFile(root / "/opt/apps" / name, "#!/bin/sh\n");

    using contract_tests::idList;
    const auto byName = [](std::string id, std::string name, int priority,
                           std::initializer_list<std::string_view> actions) {
      return policy(id, name, priority,
                    idList("PositiveFileFilterIds", {"F_" + name}) +
                        idList("ApplicationActionIds", actions) + flag("EndsProcessing"));
    };
    database().add({
        item("DenyExecuteContract", "DENY"),
        item("DisplayUserMessageContract", "MSG"),
        item("DisplayAdvancedMessageContract", "PROMPT"),
        item("AllowCopyContract", "COPY"),
        item("QuarantineFileContract", "BOOM"),
        item("AdjustEffectiveProcessRightsContract", "ADJUST"),
        item("FileSpecificationFilterContract", "F_denied", "<FileSpec>denied</FileSpec>"),
        item("FileSpecificationFilterContract", "F_allowed", "<FileSpec>allowed</FileSpec>"),
        item("FileSpecificationFilterContract", "F_held", "<FileSpec>held</FileSpec>"),
        item("FileSpecificationFilterContract", "F_actions", "<FileSpec>actions</FileSpec>"),
        byName("P1", "denied", 1, {"DENY"}),
        byName("P2", "allowed", 2, {"MSG"}),
        byName("P3", "held", 3, {"PROMPT"}),
        byName("P4", "actions", 4, {"ADJUST", "BOOM", "COPY", "MSG"}),
    });
    ASSERT_TRUE(reload({"P1", "P2", "P3", "P4"}));
    events = qel::QELEventController::create(root / "/events/QEEvents11.db");
    ASSERT_NE(events, nullptr);
    controller = std::make_shared<qel::QELExecutionController>(
        provider, qel::QELExecutionController::Options{
                      &current, events.get(), [] {
                        return std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
                      }});
    qel::ServiceContainer::registerService<qel::QELExecutionController>(controller);
    qel::ServiceContainer::registerService<qel::IExecutionControllerService>(controller);
  }
  void TearDown() override {
    qel::ServiceContainer::registerService<qel::QELExecutionController>(nullptr);
    qel::ServiceContainer::registerService<qel::IExecutionControllerService>(nullptr);
  }

  template <typename Action>
  void registerApplier(TestApplier::Kind kind) {
    qel::ServiceContainer::registerServiceType<Action, qel::IActionApplier>(
        std::make_shared<const TestApplier>(kind, calls, callsMutex),
        qel::IActionApplier::kServiceTypeKey);
  }

  // A launch by an ordinary user of the file, from this test process.
  qel::DecisionMessage launchOf(const std::string& file,
                                std::int32_t pid = qel::kSyntheticProcessId) {
    qel::DecisionMessage message{};
    message.type = qel::DecisionMessage::kTypeEvaluate;
    message.pid = pid;
    message.ppid = ::getpid();
    message.euid = 1501;
    message.egid = 20;
    const auto path = file.starts_with('/') ? file : (root / "/opt/apps" / file).string();
    qel::populateBufferFromString(path, message.path, sizeof message.path);
    return message;
  }
  std::string pathOf(const std::string& name) { return (root / "/opt/apps" / name).string(); }
  std::vector<std::string> takenCalls() {
    std::lock_guard lock(callsMutex);
    return std::exchange(calls, {});
  }

  std::mutex callsMutex;
  std::vector<std::string> calls;
  std::shared_ptr<RecordingProvider> provider = std::make_shared<RecordingProvider>();
  std::unique_ptr<qel::QELEventController> events;
  std::shared_ptr<qel::QELExecutionController> controller;
};

TEST_F(QELExecutionControllerTest, LaunchesAreAnsweredByTheirPoliciesAndTheLoginDelay) {
  struct Case {
    std::string file;
    std::int64_t delay;  // relative to now; no delay when absent
    bool delayed;
    std::vector<std::int32_t> answers;
    bool stillPrompted;
  };
  const std::vector<Case> cases = {
      {"denied", 0, false, {21}, false},
      {"allowed", 0, false, {20}, false},
      {"other", 0, false, {22}, false},
      // Held for the prompt: no answer from the controller, the user's comes later.
      {"held", 0, false, {}, true},
      // The login processing delay denies a launch that would wait for the user, and drops its
      // prompt; at the very second the delay ends the launch waits as usual.
      {"held", 1, true, {21}, false},
      {"held", 0, true, {}, true},
      // A launch that can be answered at once is answered so while the delay runs.
      {"allowed", 60, true, {20}, false},
      {"denied", 60, true, {21}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + (c.delayed ? " with delay" : ""));
    {
      std::lock_guard lock(controller->advancedMessageActionTargets().mutex);
      controller->advancedMessageActionTargets().value.clear();
    }
    controller->setLoginProcessingDelay(c.delayed ? kNow + c.delay : 0);
    controller->evaluatePoliciesForBinary(launchOf(c.file));
    EXPECT_EQ(provider->taken(), c.answers);
    EXPECT_EQ(controller->isAdvancedMessageActionTarget(pathOf(c.file)), c.stillPrompted);
    EXPECT_EQ(
        log->count(fmt::format("Denying '{}' due to login processing delay.", pathOf(c.file))),
        c.delayed && c.file == "held" && c.delay > 0 ? 1u : 0u);
    log->clear();
  }
  // Every evaluated executable is a known file, once, held launches too.
  EXPECT_EQ(events->knownFilesCount(), 4);
}

// On the thread that reads launch events the controller decides only what cannot wait there:
// a launch whose policies want actions is evaluated there and its actions, answer and record
// follow on a decision thread; with a rating filter loaded (it asks the server) the whole
// decision goes on before anything is done. Either way the answers, the calls and the lines
// are those of a decision made on one thread.
TEST_F(QELExecutionControllerTest, OnTheReaderOnlyWhatCannotWaitIsDecided) {
  struct Case {
    std::string file;
    bool ratingFilterLoaded;
    bool handedOn;
    bool evaluatedOnReader;
  };
  const auto messages = [this] {
    std::vector<std::string> texts;
    for (const auto& line : log->lines()) texts.push_back(line.message);
    log->clear();
    return texts;
  };
  const Case cases[] = {
      {"other", false, false, true}, {"allowed", false, true, true}, {"denied", false, true, true},
      {"held", false, true, true},   {"other", true, true, false},   {"denied", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + (c.ratingFilterLoaded ? " with a rating filter loaded" : ""));
    std::optional<qel::SecurityRatingFilterContract> ratingFilter;
    if (c.ratingFilterLoaded) ratingFilter.emplace();
    const auto launch = launchOf(c.file);
    log->clear();
    controller->evaluatePoliciesForBinary(launch);
    const auto onOneThread = std::tuple(provider->taken(), takenCalls(), messages());

    std::function<void()> rest;
    qel::LaunchFacts facts{launch.pid};
    facts.continueElsewhere = [&](std::function<void()> next) { rest = std::move(next); };
    {
      const qel::LaunchFacts::Scope scope(facts);
      controller->evaluatePoliciesForBinary(launch);
    }
    ASSERT_EQ(rest != nullptr, c.handedOn);
    if (c.handedOn) {
      // Nothing of what may wait ran on the reader: no action, no answer.
      EXPECT_TRUE(provider->taken().empty());
      EXPECT_TRUE(takenCalls().empty());
      auto before = messages();
      if (!c.evaluatedOnReader) {
        EXPECT_TRUE(before.empty());
      }
      facts.continueElsewhere = nullptr;
      const qel::LaunchFacts::Scope scope(facts);
      rest();
      auto after = messages();
      before.insert(before.end(), after.begin(), after.end());
      EXPECT_EQ(std::tuple(provider->taken(), takenCalls(), before), onOneThread);
    } else {
      EXPECT_EQ(std::tuple(provider->taken(), takenCalls(), messages()), onOneThread);
    }
    std::lock_guard lock(controller->advancedMessageActionTargets().mutex);
    controller->advancedMessageActionTargets().value.clear();
  }
}

TEST_F(QELExecutionControllerTest, LaunchesThatCannotBeEvaluatedRunAndAreNotRecorded) {
  // No record (the file is gone), a process the evaluator ignores, no policies loaded.
  controller->evaluatePoliciesForBinary(launchOf("/opt/apps/missing"));
  EXPECT_EQ(provider->taken(), std::vector<std::int32_t>{22});
  EXPECT_FALSE(log->contains("Policy evaluation failed"));

  controller->evaluatePoliciesForBinary(launchOf("denied", 1));
  EXPECT_EQ(provider->taken(), std::vector<std::int32_t>{22});
  EXPECT_TRUE(log->contains("Policy evaluation failed, allowing process 1 to execute"));

  ASSERT_TRUE(reload({}));
  controller->evaluatePoliciesForBinary(launchOf("denied"));
  EXPECT_EQ(provider->taken(), std::vector<std::int32_t>{22});
  EXPECT_EQ(log->count("Policy evaluation failed"), 2u);
  EXPECT_EQ(events->knownFilesCount(), 0);
}

TEST_F(QELExecutionControllerTest, ActionsRunInOrderEachContainedAndAfterApprovalApart) {
  auto process = qel::QELProcInfo::initWithMessage(launchOf("actions"));
  ASSERT_NE(process, nullptr);
  const auto result = controller->internalEvaluatePolicies(process);
  ASSERT_NE(result, nullptr);
  // Every apply action ran, in the result's order, the throwing one logged without stopping the
  // others; the after-approval one is not applied here.
  std::vector<std::string> applied;
  for (const auto& entry : result->getActions())
    if (entry.action->ItemId != "COPY") applied.push_back(entry.action->ItemId + ":apply");
  ASSERT_EQ(applied.size(), 3u);
  EXPECT_EQ(takenCalls(), applied);
  EXPECT_TRUE(log->contains("(BOOM) for process"));
  EXPECT_TRUE(log->contains("the quarantine folder is gone"));
  EXPECT_EQ(result->getKernelResponse(), 20);
  // Only the last apply action tells whether a rights adjustment was applied.
  EXPECT_EQ(result->hasAdjustEffectiveProcessRightsAction, applied.back() == "ADJUST:apply");

  EXPECT_TRUE(controller->applyAfterApprovalActions(process, *result));
  EXPECT_EQ(takenCalls(), std::vector<std::string>{"COPY:after"});

  // The whole decision: answered with what the actions left, the failing one notwithstanding.
  controller->evaluatePoliciesForBinary(launchOf("actions"));
  EXPECT_EQ(provider->taken(), std::vector<std::int32_t>{20});
}

TEST_F(QELExecutionControllerTest, OnlyARightsAdjustmentAppliedLastIsFlagged) {
  // The same two actions listed in either order: the flag follows the one applied last.
  for (const auto& [policyId, actions] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{{"P5", {"MSG", "ADJUST"}},
                                                                     {"P6", {"ADJUST", "MSG"}}}) {
    SCOPED_TRACE(policyId);
    std::string ids;
    for (const auto& id : actions) ids += "<a:guid>" + id + "</a:guid>";
    database().add({policy(policyId, "adjust", 0,
                           contract_tests::idList("PositiveFileFilterIds", {"F_allowed"}) +
                               "<ApplicationActionIds>" + ids + "</ApplicationActionIds>" +
                               flag("EndsProcessing"))});
    ASSERT_TRUE(reload({policyId}));
    auto process = qel::QELProcInfo::initWithMessage(launchOf("allowed"));
    ASSERT_NE(process, nullptr);
    const auto result = controller->internalEvaluatePolicies(process);
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(result->getActions().size(), 2u);
    EXPECT_EQ(result->hasAdjustEffectiveProcessRightsAction,
              result->getActions().back().action->ItemId == "ADJUST");
    EXPECT_FALSE(controller->applyAfterApprovalActions(process, *result));
  }
}

TEST_F(QELExecutionControllerTest, CandidatesUnderAMountAreForgotten) {
  using Sources = std::vector<std::string>;
  const Sources all = {"/media/usb", "/media/usb/App.app", "/media/usb/deep/Tool.pkg",
                       "/media/usb2/App.app"};
  const struct {
    const char* mountPath;
    Sources kept;
  } cases[] = {
      // The mount point itself and a neighbour sharing its prefix stay.
      {"/media/usb", {"/media/usb", "/media/usb2/App.app"}},
      {"/media/usb/", {"/media/usb", "/media/usb2/App.app"}},
      {"/media/usb2", {"/media/usb", "/media/usb/App.app", "/media/usb/deep/Tool.pkg"}},
      {"/media/other", all},
      // No mount path forgets nothing (every path would lie under "/").
      {"", all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mountPath);
    auto& candidates = controller->candidates();
    {
      std::lock_guard lock(candidates.mutex);
      candidates.value.clear();
      for (const auto& source : all) {
        auto candidate = std::make_shared<qel::QELCandidate>();
        candidate->source = source;
        candidates.value[source] = candidate;
      }
    }
    controller->removeCandidateForMountPath(c.mountPath);
    std::lock_guard lock(candidates.mutex);
    Sources kept;
    for (const auto& [key, candidate] : candidates.value) kept.push_back(key);
    EXPECT_EQ(kept, c.kept);
  }
}

// Rights the agent manages for a pid are switched back only when no other pid holds them.
TEST_F(QELExecutionControllerTest, ManagedRightsAreSwitchedBackWhenTheirLastHolderGoes) {
  auto database = std::make_shared<platform::ScriptedAuthorizationDatabase>();
  auto rights = std::make_shared<qel::QELAuthorizationDBManager>(database);
  qel::QELExecutionController managing(provider, {&current, events.get(), {}, nullptr, rights});
  const qel::QELAuthorizationDBManager::Definition original{{"class", "rule"},
                                                            {"rule", "authenticate-admin"}};
  const std::string install(qel::QELAuthorizationDBManager::kLegacyInstallRight);
  database->rightSet(install, original);
  rights->enableRight(install);
  const auto managed = database->rightGet(install).value();
  ASSERT_NE(managed, original);

  managing.addRight(install, 100);
  managing.addRights({install, "com.example.other"}, 200);
  managing.addRight(install, 200);
  {
    std::lock_guard lock(managing.managedRightPids().mutex);
    EXPECT_EQ(managing.managedRightPids().value.at(200).size(), 2u);
  }
  EXPECT_TRUE(managing.evaluateRight(install, 100));
  EXPECT_FALSE(managing.evaluateRight("System.install.software", 100));
  EXPECT_FALSE(managing.evaluateRight(install, 300));

  const auto changes = database->changes().size();
  managing.removeRightForPid(300);
  EXPECT_FALSE(log->contains("removing rights"));
  managing.removeRightForPid(100);
  EXPECT_EQ(database->rightGet(install).value(), managed);
  EXPECT_FALSE(managing.evaluateRight(install, 100));
  EXPECT_TRUE(managing.evaluateRight(install, 200));
  EXPECT_EQ(database->changes().size(), changes);

  managing.removeRightForPid(200);
  EXPECT_EQ(database->rightGet(install).value(), original);
  EXPECT_FALSE(managing.evaluateRight(install, 200));
  std::lock_guard lock(managing.managedRightPids().mutex);
  EXPECT_TRUE(managing.managedRightPids().value.empty());
}

// A petition records the rights asked for, and a judgement those refused, only when policies
// apply to the asking process; the known file comes first so that its rights can refer to it.
TEST_F(QELExecutionControllerTest, PetitionsAndJudgementsAreRecordedOnlyWhenPoliciesApply) {
  const auto database = root / "/events/QEEvents11.db";
  const auto rows = [&] {
    return testing_support::sqliteTool(
        database,
        "SELECT f.FilePath, r.RightName, r.NotGranted FROM QeRights r JOIN QeFiles f ON "
        "f.Id = r.QeFileId ORDER BY r.RightName;");
  };
  controller->evaluateAuthorizationPetitionForBinary(launchOf("other"), {"system.privilege.a"});
  EXPECT_EQ(rows(), "");
  EXPECT_EQ(testing_support::sqliteTool(database, "SELECT COUNT(*) FROM QeFiles;"), "0\n");

  controller->evaluateAuthorizationPetitionForBinary(launchOf("allowed"),
                                                     {"system.privilege.a", "system.privilege.b"});
  controller->evaluateAuthorizationJudgementForBinary(launchOf("allowed"), {"system.privilege.b"});
  const auto path = pathOf("allowed");
  EXPECT_EQ(rows(), path + "|system.privilege.a|0\n" + path + "|system.privilege.b|1\n");
  EXPECT_TRUE(
      log->contains("Authorization petition: policies apply to '" + path + "'; storing 2 rights."));

  controller->evaluateAuthorizationPetitionForBinary(launchOf("/no/such/program"), {"x"});
  EXPECT_TRUE(log->contains(
      "Authorization petition: couldn't obtain process info from a message for binary "
      "/no/such/program."));
}

class InstallFlowsTest : public QELExecutionControllerTest {
 protected:
  void SetUp() override {
    QELExecutionControllerTest::SetUp();
    // The installing user's account gives the package record its group.
    testing_support::writeFile(root / "/accounts/etc/passwd",
                               "alice:x:1501:20::/home/alice:/bin/sh\n");
    testing_support::writeFile(root / "/accounts/etc/group", "staff:x:20:alice\n");
    platform::setDirectoryServiceForTesting(
        std::make_shared<platform::AccountFilesDirectory>(root / "/accounts"));
    testing_support::writeFile(root / "/opt/apps/elevated", "#!/bin/sh\n");
    database().add({
        item("DisplayUserMessageContract",
             std::string(qel::QELExecutionController::kAllowPackageInstallationItemId)),
        item("FileSpecificationFilterContract", "F_elevated", "<FileSpec>elevated</FileSpec>"),
        policy("P5", "elevated", 5,
               contract_tests::idList("PositiveFileFilterIds", {"F_elevated"}) +
                   contract_tests::idList(
                       "ApplicationActionIds",
                       {qel::QELExecutionController::kAllowPackageInstallationItemId}) +
                   flag("EndsProcessing")),
    });
    ASSERT_TRUE(reload({"P1", "P2", "P3", "P4", "P5"}));
    auto connection = qel::QELXPCConnection::initClient(endpoint.endpoint());
    ASSERT_TRUE(connection);
    connection->setRemoteInterface(qel::QELXPCNotifierInterface::notifierInterface());
    connection->resume();
    queue->setNotifierConnection(connection);
    installs = std::make_shared<qel::QELExecutionController>(
        provider, queue, nullptr,
        qel::QELExecutionController::Options{.config = &current, .eventController = events.get()});
  }
  void TearDown() override {
    platform::setDirectoryServiceForTesting(nullptr);
    QELExecutionControllerTest::TearDown();
  }
  qel::QELStoredEvent packageEvent(const std::string& name, std::int32_t pid) {
    qel::QELStoredEvent event;
    event.pid = pid;
    event.filePath = name.starts_with('/') ? name : pathOf(name);
    event.executingUser = "1501";
    return event;
  }
  // The user application's next call, as it records it: "helperCallback: <path> <response>".
  std::string nextCall() {
    const auto calls = notifier->waitForCalls(++received);
    return calls.size() == received ? calls.back() : "(none)";
  }
  std::string callback(const std::string& name, std::int64_t response) {
    return "helperCallback: " + (name.starts_with('/') ? name : pathOf(name)) + " " +
           std::to_string(response);
  }
  // The install-helper request for the package; the answer goes to the user application.
  qel::QELStoredEvent helperRequest(const std::string& name, std::int32_t pid) {
    auto event = packageEvent(name, pid);
    installs->evaluatePoliciesForInstallHelper(event);
    return event;
  }

  std::shared_ptr<testing_support::RecordingNotifier> notifier =
      std::make_shared<testing_support::RecordingNotifier>();
  testing_support::NotifierEndpoint endpoint{notifier};
  std::shared_ptr<qel::QELNotificationQueue> queue = std::make_shared<qel::QELNotificationQueue>();
  std::shared_ptr<qel::QELExecutionController> installs;
  std::size_t received = 0;
};

TEST_F(InstallFlowsTest, TheInstallHelperAnswersEveryRequestAndKeepsThoseStillOpen) {
  constexpr std::int32_t pid = qel::kSyntheticProcessId;
  const struct {
    const char* package;
    std::int64_t response;
  } cases[] = {
      {"other", 16},
      {"denied", 32},
      {"held", 2},
      {"allowed", -1},
      {"elevated", 8},
      // A package that cannot be described still gets an answer.
      {"/no/such/package.pkg", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.package);
    helperRequest(c.package, pid);
    EXPECT_EQ(nextCall(), callback(c.package, c.response));
    // The Installer's open: the answer stays in the event, nobody is called.
    auto opened = packageEvent(c.package, pid);
    installs->evaluatePoliciesForInstallerPackage(opened);
    EXPECT_EQ(opened.response, c.response);
  }
  // Only an elevated install of the pid's own package counts, its name in any case.
  EXPECT_TRUE(installs->packageIsPendingInstall("ELEVATED", pid));
  EXPECT_FALSE(installs->packageIsPendingInstall("held", pid));
  EXPECT_FALSE(installs->packageIsPendingInstall("elevated", pid + 1));

  // An installer's exit drops its elevated installs and keeps those waiting for the user.
  installs->clearPendingInstallsForPid(pid);
  EXPECT_FALSE(installs->packageIsPendingInstall("elevated", pid));
  EXPECT_EQ(notifier->waitForCalls(received + 1, std::chrono::milliseconds(200)).size(), received);
}

TEST_F(InstallFlowsTest, CompletionsFinishTheMatchingPendingInstall) {
  constexpr std::int32_t pid = qel::kSyntheticProcessId;
  installs->completeInstallHelper(packageEvent("held", pid));
  EXPECT_TRUE(log->contains("No pending install to complete."));

  auto held = helperRequest("held", pid);
  EXPECT_EQ(nextCall(), callback("held", 2));
  auto elevated = helperRequest("elevated", pid);
  EXPECT_EQ(nextCall(), callback("elevated", 8));

  // The right index with another path is skipped; an unknown index changes nothing.
  auto moved = elevated;
  moved.filePath = pathOf("other");
  installs->completeInstallHelper(moved);
  EXPECT_TRUE(log->contains("File paths changed, can't complete install."));
  installs->completeInstallHelper(packageEvent("held", pid));

  // Not denied, without the elevating action: -1, and the entry goes.
  held.response = 16;
  installs->completeInstallHelper(held);
  EXPECT_EQ(nextCall(), callback("held", -1));
  installs->completeInstallHelper(held);

  // Denied: 32, and the pid's managed rights are dropped.
  installs->addRight("system.install.software", pid);
  elevated.response = 32;
  installs->completeInstallHelper(elevated);
  EXPECT_EQ(nextCall(), callback("elevated", 32));
  EXPECT_FALSE(installs->evaluateRight("system.install.software", pid));

  // Allowed with the elevating action: 8, the approval left for the package's open.
  auto again = helperRequest("elevated", pid);
  EXPECT_EQ(nextCall(), callback("elevated", 8));
  again.response = 16;
  again.approvalTypeId = "approval";
  installs->completeInstallHelper(again);
  EXPECT_EQ(nextCall(), callback("elevated", 8));
  EXPECT_TRUE(log->contains("Deferring consumeApprovalForEvent:"));
  EXPECT_FALSE(installs->packageIsPendingInstall("elevated", pid));
  EXPECT_EQ(notifier->waitForCalls(received + 1, std::chrono::milliseconds(200)).size(), received);
}

TEST_F(InstallFlowsTest, TheCommandLineInstallerIsAlwaysAnswered16ForItsCandidates) {
  testing_support::writeFile(root / "/usr/sbin/installer", "#!/bin/sh\n");
  EXPECT_EQ(installs->evaluatePoliciesForCommandlineInstaller(4242), 128);
  EXPECT_EQ(installs->evaluateInstallerPid(4242), std::nullopt);
  {
    std::lock_guard lock(installs->candidates().mutex);
    auto candidate = std::make_shared<qel::QELCandidate>();
    candidate->pid = 4242;
    candidate->ppid = 1;
    candidate->source = pathOf("denied");
    candidate->uid = 1501;
    candidate->gid = 20;
    installs->candidates().value["denied.pkg"] = candidate;
    auto missing = std::make_shared<qel::QELCandidate>(*candidate);
    missing->pid = 4243;
    missing->source = "/no/such/package.pkg";
    installs->candidates().value["missing.pkg"] = missing;
  }
  EXPECT_EQ(installs->evaluatePoliciesForCommandlineInstaller(4242), 16);
  EXPECT_TRUE(log->contains("Evaluated policies for command line installer with response = 32."));
  EXPECT_EQ(installs->evaluatePoliciesForCommandlineInstaller(4243), 128);
  EXPECT_TRUE(log->contains("Invalid process info for candidate 'missing.pkg'."));
  EXPECT_EQ(installs->evaluateInstallerPid(4242), "denied.pkg");
}

// The plug-in's questions about copies and packages, answered through its notifier (here the
// same recording notifier as the user application's).
class CopyCandidatesTest : public InstallFlowsTest {
 protected:
  void SetUp() override {
    InstallFlowsTest::SetUp();
    testing_support::writeFile(root / "/opt/apps/copyok", "#!/bin/sh\n");
    // A bundle a prompt holds, named "Held" by its Info.plist.
    testing_support::writeFile(root / "/opt/apps/Held.app/Contents/MacOS/held", "#!/bin/sh\n");
    testing_support::writeFile(
        root / "/opt/apps/Held.app/Contents/Info.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleExecutable</key><string>held</string>"
        "<key>CFBundleName</key><string>Held</string></dict></plist>\n");
    database().add({
        item("DisplayUserMessageContract",
             std::string(qel::QELExecutionController::kAllowCopyToApplicationsItemId)),
        item("FileSpecificationFilterContract", "F_copyok", "<FileSpec>copyok</FileSpec>"),
        policy("P6", "copyok", 6,
               contract_tests::idList("PositiveFileFilterIds", {"F_copyok"}) +
                   contract_tests::idList(
                       "ApplicationActionIds",
                       {qel::QELExecutionController::kAllowCopyToApplicationsItemId}) +
                   flag("EndsProcessing")),
        // A bundle is named by its folder ("held.app"), not by its executable.
        item("FileSpecificationFilterContract", "F_heldapp", "<FileSpec>held.app</FileSpec>"),
        policy("P7", "Held.app", 7,
               contract_tests::idList("PositiveFileFilterIds", {"F_heldapp"}) +
                   contract_tests::idList("ApplicationActionIds", {"PROMPT"}) +
                   flag("EndsProcessing")),
    });
    ASSERT_TRUE(reload({"P1", "P2", "P3", "P4", "P5", "P6", "P7"}));
    copies = std::make_shared<qel::QELExecutionController>(
        provider, queue, queue,
        qel::QELExecutionController::Options{.config = &current,
                                             .eventController = events.get(),
                                             .finderProcessId = [this] { return finder; }});
  }
  std::shared_ptr<qel::QELCandidate> candidate(const std::string& name, const std::string& source,
                                               std::int32_t pid = 4242, std::int64_t type = 0) {
    auto made = std::make_shared<qel::QELCandidate>();
    made->name = name;
    made->type = type;
    made->source = source.starts_with('/') ? source : pathOf(source);
    made->pid = pid;
    made->ppid = 1;
    made->uid = 1501;
    made->gid = 20;
    return made;
  }
  std::vector<std::string> names() {
    std::lock_guard lock(copies->candidates().mutex);
    std::vector<std::string> keys;
    for (const auto& [key, held] : copies->candidates().value) keys.push_back(key);
    return keys;
  }
  std::int32_t pidOf(const std::string& name) {
    std::lock_guard lock(copies->candidates().mutex);
    const auto found = copies->candidates().value.find(name);
    return found == copies->candidates().value.end() ? -1 : found->second->pid;
  }

  std::shared_ptr<qel::QELExecutionController> copies;
  std::int32_t finder = 777;
};

TEST_F(CopyCandidatesTest, ThePluginIsAnsweredByTheCandidatesPolicies) {
  const struct {
    const char* asked;   // the name the plug-in shows
    const char* key;     // the candidate's name
    const char* source;  // its file
    std::int64_t type;
    std::int64_t response;
    bool stays;
  } cases[] = {
      {"Denied", "denied.app", "denied", 0, 32, false},
      // Allowed, but without the allow-copy action: the copy is not allowed.
      {"allowed", "Allowed.APP", "allowed", 0, 4, false},
      {"CopyOK", "copyok.app", "copyok", 0, 256, false},
      {"other", "other.app", "other", 0, 16, false},
      {"Held", "Held.app", "Held.app", 0, 2, true},
      {"Tool.PKG", "tool.pkg", "elevated", 1, 8, false},
      {"denied.pkg", "denied.pkg", "denied", 1, 32, false},
      {"allowed.pkg", "allowed.pkg", "allowed", 1, -1, false},
      // A file that is gone cannot be evaluated: the plug-in falls back, the candidate stays.
      {"Gone", "gone.app", "/no/such/Gone.app", 0, 128, true},
      // ".zip" is no application name: "foo.zip.app" is looked for.
      {"foo.zip", "foo.zip", "other", 0, 128, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    copies->queueCandidate(candidate(c.key, c.source, 4242, c.type));
    copies->evaluateAppCandidate(c.asked);
    // Without a match the answer names nothing.
    const std::string named = std::string_view(c.key) == "foo.zip" ? "(null)" : c.asked;
    EXPECT_EQ(nextCall(), "helperCallback: " + named + " " + std::to_string(c.response));
    const auto left = names();
    EXPECT_EQ(std::ranges::find(left, c.key) != left.end(), c.stays);
  }
  // A package allowed to install elevated is pending for its installer.
  EXPECT_TRUE(copies->packageIsPendingInstall("Tool.PKG", 4242));
  EXPECT_FALSE(copies->packageIsPendingInstall("allowed.pkg", 4242));
}

// A configuration without policies has nothing to apply: every question about a copy or a
// package is answered "no policy", as a launch is, never as an evaluation that failed.
TEST_F(CopyCandidatesTest, WithoutPoliciesEveryQuestionIsAnsweredNoPolicy) {
  ASSERT_TRUE(reload({}));
  copies->queueCandidate(candidate("copyok.app", "copyok"));
  copies->evaluateAppCandidate("copyok");
  EXPECT_EQ(nextCall(), "helperCallback: copyok 16");
  EXPECT_TRUE(names().empty());
  helperRequest("denied", qel::kSyntheticProcessId);
  EXPECT_EQ(nextCall(), callback("denied", 16));
  copies->queueCandidate(candidate("tool.pkg", "elevated", 4300, 1));
  EXPECT_EQ(copies->evaluatePoliciesForCommandlineInstaller(4300), 16);
  EXPECT_FALSE(log->contains("Policy evaluation failed"));
}

// The installer-open client's calls: a package opened while its evaluation still runs is
// recorded under pid 0, which then holds the install right; a denied install drops every
// candidate of its package.
TEST_F(CopyCandidatesTest, InstallerOpensRecordPackagesAndDeniedInstallsDropThem) {
  const std::string right(qel::QELAuthorizationDBManager::kLegacyInstallRight);
  const auto opened = *candidate("Tool.pkg", "/pkgs/Tool.pkg", 4500, 1);
  const struct {
    bool stillEvaluating;
    std::int32_t holder;  // the pid given the right
    std::int32_t stored;  // the candidate's pid afterwards
  } cases[] = {
      {true, 0, 0},
      // Recorded by "another" pid (0): the installer takes it over.
      {false, 4500, 4500},
      // Its own: a new one is made, but a pid-0 package never takes the installer's place.
      {true, 0, 4500},
      {false, 4500, 4500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holder);
    EXPECT_EQ(copies->recordInstallerPackageCandidate(opened, c.stillEvaluating), c.holder);
    EXPECT_EQ(pidOf("Tool.pkg"), c.stored);
    EXPECT_TRUE(copies->evaluateRight(right, c.holder));
  }
  copies->queueCandidate(candidate("Tool copy.pkg", "/pkgs/Tool.pkg", 4600, 1));
  copies->queueCandidate(candidate("Other.pkg", "/pkgs/Other.pkg", 4600, 1));
  EXPECT_EQ(copies->dropCandidatesForPackage("/pkgs/Tool.pkg"),
            (std::vector<std::string>{"Tool copy.pkg", "Tool.pkg"}));
  EXPECT_EQ(names(), std::vector<std::string>{"Other.pkg"});
}

TEST_F(CopyCandidatesTest, NewerCandidatesReplaceOnlyFromTheSameProcessOrTheFinder) {
  const struct {
    std::int64_t type;
    std::int32_t pid;
    const char* processName;
    std::int32_t kept;  // the pid stored afterwards
  } cases[] = {
      {0, 100, "Dock", 100},  // the first one is stored
      {0, 100, "Dock", 100},  // the same pid replaces
      {0, 200, "Dock", 100},  // another process is refused
      {0, 777, "Finder", 777},
      {0, 300, "DesktopServicesH", 300},
      {0, 301, "DesktopServicesHelper", 301},
      {0, 302, "lsd", 302},
      {1, 400, "lsd", 302},  // a package never takes another pid's place
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    auto made = candidate("Foo.app", "other", c.pid, c.type);
    made->processName = c.processName;
    copies->queueCandidate(made);
    EXPECT_EQ(pidOf("Foo.app"), c.kept);
  }
  EXPECT_TRUE(
      log->contains("Candidate did not originate from a supported process; Process is 'Dock'"));
  // Names differing in case are two candidates; lookups by name are exact.
  copies->queueCandidate(candidate("foo.app", "other", 500));
  EXPECT_EQ(names().size(), 2u);
  EXPECT_EQ(copies->candidateWithName("foo.app")->pid, 500);
  EXPECT_EQ(copies->candidateWithName("FOO.app"), nullptr);
}

TEST_F(CopyCandidatesTest, TheUsersAnswerCompletesTheHeldCopy) {
  // Nothing matched: an answer without a candidate.
  copies->evaluateAppCandidate("Nothing");
  EXPECT_EQ(nextCall(), "helperCallback: (null) 128");

  copies->queueCandidate(candidate("Held.app", "Held.app"));
  copies->evaluateAppCandidate("Held");
  EXPECT_EQ(nextCall(), "helperCallback: Held 2");
  EXPECT_EQ(names(), std::vector<std::string>{"Held.app"});

  // Another bundle's answer leaves it; its own (by bundle name) removes it.
  qel::QELStoredEvent answer;
  answer.filePath = "Other";
  answer.response = 256;
  copies->completeCopyInstallFor(answer);
  EXPECT_EQ(nextCall(), "helperCallback: Other 256");
  EXPECT_EQ(names().size(), 1u);
  answer.filePath = "Held";
  copies->completeCopyInstallFor(answer);
  EXPECT_EQ(nextCall(), "helperCallback: Held 256");
  EXPECT_TRUE(names().empty());

  copies->showNotificationForMovingMultipleApps();
  EXPECT_EQ(nextCall(), "showNotificationForMovingMultipleApps");
}

}  // namespace
