/*
 * Accumulates the outcome of one evaluation. The kernel response starts at kNoPolicy and can be
 * changed until a deny locks it, while actions and applied policies are only appended, so both
 * stay in walk order.
 */
#include "enforcement/policy/evaluation/QELPolicyEvaluationResult.h"

#include <algorithm>

#include "enforcement/policy/log/LogMessage.h"

namespace qel {

void QELPolicyEvaluationResult::setResponseToKernel(std::int32_t response) {
  // Comes before the deny check, so repeating a deny passes silently; once at 21, a later 20 or 22
  // is refused below.
  if (response == kernelResponse_) return;
  if (response < kAllow || response > kNoPolicy) {
    logMessage(kLogError, stderr, "Invalid kernel response {}", response);
    return;
  }
  if (kernelResponse_ == kDeny) {
    logMessage(kLogError, stderr,
               "A deny action was already detected, can't also allow the process");
    return;
  }
  logMessage(kLogTrace, stdout, "Changing policy response from {} to {}", kernelResponse_,
             response);
  kernelResponse_ = response;
}

void QELPolicyEvaluationResult::addActions(const std::vector<Action>& actions) {
  for (const auto& action : actions) {
    // Each kept action is stored before the next lookup, so a duplicate id within one batch is
    // dropped too.
    if (getActionById(action.action->ItemId) != nullptr) {
      logMessage(kLogTrace, stdout, "Action {} will already be applied", action.action->ItemId);
      continue;
    }
    actions_.push_back(action);
  }
}

// The pointer refers into actions_, so a later addActions may invalidate it.
const QELPolicyEvaluationResult::Action* QELPolicyEvaluationResult::getActionById(
    const std::string& itemId) const {
  const auto found = std::find_if(actions_.begin(), actions_.end(), [&](const Action& action) {
    return action.action->ItemId == itemId;
  });
  return found == actions_.end() ? nullptr : &*found;
}

void QELPolicyEvaluationResult::addAppliedPolicy(int pass, PolicyPtr policy) {
  appliedPolicies_.push_back({pass, std::move(policy)});
}

}  // namespace qel
