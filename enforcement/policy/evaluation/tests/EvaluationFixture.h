/*
 * Builds a self-contained setting for policy evaluation tests: account files under a test root,
 * fakes for the services the evaluator looks up, and appliers that record what they are asked to
 * do. The fixture's constructor puts all of these into static registries, and the evaluator and
 * the helper functions find them there. A test reloads the policy set, makes a process record,
 * evaluates it and then applies the collected actions, because the response and the stored event
 * of an action come only from that last step. The fakes stay reachable through the fixture's
 * members, so a test can read back what they recorded.
 */
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "enforcement/policy/actions/AllowCopyContract.h"
#include "enforcement/policy/actions/DenyExecuteContract.h"
#include "enforcement/policy/actions/DisplayAdvancedMessageContract.h"
#include "enforcement/policy/actions/DisplayUserMessageContract.h"
#include "enforcement/policy/config/tests/PolicySetFixture.h"
#include "enforcement/policy/evaluation/QELPolicyEvaluator.h"
#include "enforcement/policy/filters/FilterFacts.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "enforcement/policy/records/SyntheticProcessIds.h"
#include "enforcement/policy/services/EvaluationServices.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "platform/directory/linux/AccountFilesDirectory.h"

namespace evaluation_tests {

// No path is a target until a test inserts one into the set. The methods lock because evaluations
// may call them from several threads at once.
struct FakeExecutionController final : qel::IExecutionControllerService {
  bool isAdvancedMessageActionTarget(const std::string& path) override {
    std::lock_guard lock(mutex);
    return targets.contains(path);
  }
  void removeCandidateForMountPath(const std::string& mountPath) override {
    std::lock_guard lock(mutex);
    removedMountPaths.push_back(mountPath);
  }
  std::mutex mutex;
  std::set<std::string> targets;
  std::vector<std::string> removedMountPaths;
};

struct FakeEventController final : qel::IEventControllerService {
  void addFeedbackEventForPolicy(const std::string& policyId,
                                 const std::map<std::string, std::string>& hashes,
                                 const std::string& path, const std::string&,
                                 const std::string&) override {
    std::lock_guard lock(mutex);
    // An empty hash map leaves a mark in the entry, so a test that expects plain "END1" also
    // proves that hashes were passed with the event.
    events.push_back(policyId + (hashes.empty() ? " without hashes" : ""));
    lastPath = path;
  }
  std::mutex mutex;
  std::vector<std::string> events;
  std::string lastPath;
};

// Only alice can hold flags, and they start at 0, so every user gets 0 until a test sets them.
// There is no lock here: set the flags before starting threads.
struct FakeJITManager final : qel::IJITManagerService {
  std::int64_t adminGroupMembershipForUser(const std::string& user) override {
    return user == "alice" ? flags : 0;
  }
  std::int64_t flags = 0;
};

// The appliers of the enforcement service, recording instead of acting: a deny sets 21, a
// user message allows (20), an advanced message is asked before it applies, a copy is only
// approved afterwards.
class RecordingApplier final : public qel::IActionApplier {
 public:
  // The kind alone decides the three capability answers below and the response that is set.
  enum Kind { Deny, Allow, BeforeApply, AfterApproval };
  explicit RecordingApplier(Kind kind) : kind_(kind) {}
  // An AfterApproval applier answers false, so applyActions passes over it. A result whose only
  // action is a copy therefore keeps its initial response of 22.
  bool canApply() const override { return kind_ != AfterApproval; }
  bool hasBeforeApply() const override { return kind_ == BeforeApply; }
  bool hasAfterApproval() const override { return kind_ == AfterApproval; }
  void beforeApply(const qel::XmlBasedContract& action,
                   const qel::ApplicationControlPolicyContract& policy) const override {
    std::lock_guard lock(mutex_);
    before_.push_back(action.ItemId + "<-" + policy.ItemId);
  }
  void applyActionToProcess(const qel::XmlBasedContract&,
                            const qel::ApplicationControlPolicyContract& policy, qel::QELProcInfo&,
                            qel::QELPolicyEvaluationResult& result) const override {
    // Every kind but Deny allows, the BeforeApply one included. This may run after a deny, and the
    // result itself then keeps the 21.
    result.setResponseToKernel(kind_ == Deny ? qel::QELPolicyEvaluationResult::kDeny
                                             : qel::QELPolicyEvaluationResult::kAllow);
    // As the deny action does: the launch's event, for the policy the action came with.
    if (kind_ == Deny) {
      // Emplacing replaces an event that is already there, so with several denies the last one
      // applied would name the policy.
      result.storedEvent.emplace();
      result.storedEvent->policyId = policy.ItemId;
    }
  }
  std::vector<std::string> before() const {
    std::lock_guard lock(mutex_);
    return before_;
  }

 private:
  Kind kind_;
  // Mutable, like the list it guards, because the applier interface is const while this class has
  // to record calls.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> before_;
};

// A system root with policies in a client item database, fixture accounts, the services the
// evaluator looks up, and files to evaluate.
class EvaluationFixture : public PolicySetFixture {
 protected:
  EvaluationFixture() {
    // Alice and bob reach group 20 by different routes: bob has it as his primary group, while
    // alice has primary group 1501 and is listed as a member of staff.
    testing_support::writeFile(root / "/accounts/etc/passwd",
                               "root:x:0:0:root:/root:/bin/sh\n"
                               "alice:x:1501:1501:Alice:/Users/alice:/bin/sh\n"
                               "bob:x:1502:20:Bob:/Users/bob:/bin/sh\n");
    testing_support::writeFile(root / "/accounts/etc/group",
                               "root:x:0:\nstaff:x:20:alice\nalice:x:1501:\ndevs:x:1600:bob\n");
    platform::setDirectoryServiceForTesting(
        std::make_shared<platform::AccountFilesDirectory>(root / "/accounts"));
    // Member initialisers have run before this body, so the fakes and appliers already exist when
    // they are registered.
    qel::ServiceContainer::registerService<qel::IExecutionControllerService>(controller);
    qel::ServiceContainer::registerService<qel::IEventControllerService>(events);
    qel::ServiceContainer::registerService<qel::IJITManagerService>(jit);
    registerApplier<qel::DenyExecuteContract>(deny);
    registerApplier<qel::DisplayUserMessageContract>(allow);
    registerApplier<qel::DisplayAdvancedMessageContract>(advanced);
    registerApplier<qel::AllowCopyContract>(copy);
  }
  ~EvaluationFixture() override {
    // The directory and the clock are static overrides, so they are cleared here to keep them from
    // reaching tests that run after this one.
    platform::setDirectoryServiceForTesting(nullptr);
    qel::FilterFacts::setClockForTesting({});
  }

  // The applier is filed under the action's type. Since applyActions looks it up by the dynamic
  // type of the action, Action must be the concrete contract class and not a base.
  template <typename Action>
  static void registerApplier(std::shared_ptr<const qel::IActionApplier> applier) {
    qel::ServiceContainer::registerServiceType<Action, qel::IActionApplier>(
        std::move(applier), qel::IActionApplier::kServiceTypeKey);
  }

  // A record of a process that runs the file, for the user, launched by this test process.
  std::shared_ptr<qel::QELProcInfo> process(const std::filesystem::path& file, uid_t uid = 1501,
                                            std::vector<std::string> arguments = {}) {
    // The parent pid is this test program's own, the same pid under which EvaluationTest registers
    // its parent record.
    auto record =
        qel::QELProcInfo::initWithProcessId(qel::kSyntheticProcessId, ::getpid(), file.string());
    EXPECT_NE(record, nullptr) << file;
    // The expectation above reports a failure but does not stop the test, so callers have to check
    // for null themselves.
    if (!record) return record;
    record->uid = uid;
    // Any user but root gets group 20 here, whatever the account files say: alice's record has gid
    // 20 although her passwd entry says 1501.
    record->gid = uid == 0 ? 0 : 20;
    if (arguments.empty()) arguments = {file.string()};
    record->CommandlineArray = arguments;
    // Joined with single spaces and no quoting, so {"/x", "a b"} becomes "/x a b" and the
    // boundaries survive only in CommandlineArray.
    record->Commandline = fmt::format("{}", fmt::join(arguments, " "));
    return record;
  }

  // A policy enabled as written, with the deny action.
  static std::string denyIf(std::string_view filterList,
                            std::initializer_list<std::string_view> ids) {
    // DENY is the id under which EvaluationTest::SetUp adds its deny action.
    return contract_tests::idList(filterList, ids) +
           contract_tests::idList("ApplicationActionIds", {"DENY"});
  }

  std::shared_ptr<FakeExecutionController> controller = std::make_shared<FakeExecutionController>();
  std::shared_ptr<FakeEventController> events = std::make_shared<FakeEventController>();
  std::shared_ptr<FakeJITManager> jit = std::make_shared<FakeJITManager>();
  std::shared_ptr<RecordingApplier> deny =
      std::make_shared<RecordingApplier>(RecordingApplier::Deny);
  std::shared_ptr<RecordingApplier> allow =
      std::make_shared<RecordingApplier>(RecordingApplier::Allow);
  std::shared_ptr<RecordingApplier> advanced =
      std::make_shared<RecordingApplier>(RecordingApplier::BeforeApply);
  std::shared_ptr<RecordingApplier> copy =
      std::make_shared<RecordingApplier>(RecordingApplier::AfterApproval);
  // Bound to the base fixture's policy set, which is constructed before this member. One evaluator
  // therefore serves a whole test across its reloads.
  qel::QELPolicyEvaluator evaluator{current};
};

// What the execution controller would do with a result: apply its actions in order.
inline void applyActions(qel::QELPolicyEvaluationResult& result, qel::QELProcInfo& process) {
  for (const auto& entry : result.getActions()) {
    // An action without a registered applier, or with one that cannot apply, is skipped without
    // any report.
    const auto applier = qel::ServiceContainer::getServiceTypeWithKey<qel::IActionApplier>(
        qel::IActionApplier::kServiceTypeKey, typeid(*entry.action));
    if (applier && applier->canApply())
      applier->applyActionToProcess(*entry.action, *entry.policy, process, result);
  }
}

// "action<-policy" for each action, in order.
inline std::vector<std::string> actionsOf(const qel::QELPolicyEvaluationResult& result) {
  std::vector<std::string> actions;
  for (const auto& entry : result.getActions())
    actions.push_back(entry.action->ItemId + "<-" + entry.policy->ItemId);
  return actions;
}

}  // namespace evaluation_tests
