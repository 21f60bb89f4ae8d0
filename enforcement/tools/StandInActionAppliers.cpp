/*
 * Lets a policy evaluation run its actions without touching a process or a file. registerAll puts
 * one shared StandInApplier behind each action type it names. When an action is applied, its
 * effect changes the evaluation result and returns a phrase, which is recorded as a line in one
 * process-wide list. applied hands out a copy of that list. Nothing here empties the list, so the
 * lines of successive evaluations in one process add up.
 */
#include "enforcement/tools/StandInActionAppliers.h"

#include <fmt/format.h>

#include <functional>

#include "enforcement/policy/actions/AdjustEffectiveProcessRightsContract.h"
#include "enforcement/policy/actions/AllowCopyContract.h"
#include "enforcement/policy/actions/AuthorizationDBRightContract.h"
#include "enforcement/policy/actions/CommandLineApprovalContract.h"
#include "enforcement/policy/actions/CommandLineJustificationContract.h"
#include "enforcement/policy/actions/DenyExecuteContract.h"
#include "enforcement/policy/actions/DisplayAdvancedMessageContract.h"
#include "enforcement/policy/actions/DisplayUserMessageContract.h"
#include "enforcement/policy/actions/JITGroupMembershipContract.h"
#include "enforcement/policy/actions/QuarantineFileContract.h"
#include "enforcement/policy/actions/RunAsUserContract.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/evaluation/QELPolicyEvaluationResult.h"
#include "enforcement/policy/services/EvaluationServices.h"
#include "enforcement/policy/services/ServiceContainer.h"

namespace qel {

// One class serves every action type registered here: they differ in the effect and the two flags
// alone. The instances are shared and const, so an effect should keep no state of its own and
// speak through the result it is given.
class StandInApplier final : public IActionApplier {
 public:
  using Effect = std::function<std::string(const XmlBasedContract&, QELPolicyEvaluationResult&)>;
  StandInApplier(Effect effect, bool beforeApply, bool afterApproval)
      : effect_(std::move(effect)), beforeApply_(beforeApply), afterApproval_(afterApproval) {}

  bool canApply() const override { return true; }
  bool hasBeforeApply() const override { return beforeApply_; }
  bool hasAfterApproval() const override { return afterApproval_; }
  void applyActionToProcess(const XmlBasedContract& action,
                            const ApplicationControlPolicyContract& policy, QELProcInfo&,
                            QELPolicyEvaluationResult& result) const override {
    // The effect runs while the line is being built, before record takes the lock. For action D1
    // of policy P1 the line reads "D1 (DenyExecuteContract) of policy P1: deny the launch".
    StandInActionAppliers::record(fmt::format("{} ({}) of policy {}: {}", action.ItemId,
                                              action.contractType().typeName(), policy.ItemId,
                                              effect_(action, result)));
  }

 private:
  Effect effect_;
  bool beforeApply_;
  bool afterApproval_;
};

namespace {

std::mutex& mutex() {
  static std::mutex value;
  return value;
}
// Touch the list only with mutex() held, as applied and record do. Like the mutex, it is built on
// first use, so it does not depend on the order in which static objects are initialized.
std::vector<std::string>& lines() {
  static std::vector<std::string> value;
  return value;
}

template <typename Action>
void add(StandInApplier::Effect effect, bool beforeApply = false, bool afterApproval = false) {
  ServiceContainer::registerServiceType<Action, IActionApplier>(
      std::make_shared<const StandInApplier>(std::move(effect), beforeApply, afterApproval),
      IActionApplier::kServiceTypeKey);
}

// Sets the answer and passes the phrase through, so that a denying effect fits in one return
// statement.
std::string deny(QELPolicyEvaluationResult& result, std::string what) {
  result.setResponseToKernel(QELPolicyEvaluationResult::kDeny);
  return what;
}

}  // namespace

void StandInActionAppliers::registerAll() {
  using Result = QELPolicyEvaluationResult;
  add<DenyExecuteContract>([](auto&, Result& r) { return deny(r, "deny the launch"); });
  add<QuarantineFileContract>(
      [](auto&, Result& r) { return deny(r, "deny and move the file to quarantine"); });
  add<AllowCopyContract>([](auto&, Result&) { return std::string("grant the install right"); },
                         false, true);
  add<AuthorizationDBRightContract>(
      [](auto&, Result&) { return std::string("grant the configured rights"); });
  add<AdjustEffectiveProcessRightsContract>(
      [](auto&, Result&) { return std::string("nothing (no longer supported)"); });
  add<CommandLineApprovalContract>(
      [](auto&, Result& r) {
        // No response is set: the flag alone holds the answer back.
        r.canSendResponseToKernel = false;
        return std::string("hold the command for an approval");
      },
      true);
  add<CommandLineJustificationContract>(
      [](auto&, Result&) { return std::string("ask for a justification"); }, true);
  add<DisplayAdvancedMessageContract>(
      [](const XmlBasedContract& action, Result& r) {
        // The effect receives the base type, so the cast is needed to reach the message's own
        // settings; on another action type it would throw std::bad_cast.
        const auto& message = dynamic_cast<const DisplayAdvancedMessageContract&>(action);
        // Denial is tested first. An immediate deny returns before the waiting test, so this
        // effect does not hold that answer back.
        if (message.shouldDenyAppImmediately()) return deny(r, "show the message and deny");
        if (message.shouldWaitOnMessagePrompt()) r.canSendResponseToKernel = false;
        return std::string("show the message");
      },
      true);
  add<DisplayUserMessageContract>(
      [](auto&, Result&) { return std::string("queue a notification"); });
  add<JITGroupMembershipContract>(
      [](auto&, Result&) { return std::string("add the user to the group for a while"); });
  add<RunAsUserContract>([](auto&, Result&) { return std::string("run as another user"); });
}

std::vector<std::string> StandInActionAppliers::applied() {
  // The returned copy is made before the lock is released, so a caller can read it while other
  // threads go on recording.
  std::lock_guard lock(mutex());
  return lines();
}

void StandInActionAppliers::record(std::string line) {
  std::lock_guard lock(mutex());
  lines().push_back(std::move(line));
}

}  // namespace qel
