#pragma once

#include "enforcement/policy/services/EvaluationServices.h"

namespace qel {

// What a command-line approval action does to a command sudo asks about: the answer waits for
// the user, and the plug-in gets the event with the approval prompt, the policy, the approval
// type and this agent's id.
class CommandLineApprovalContractApplier final : public IActionApplier {
 public:
  bool canApply() const override { return true; }
  void applyActionToProcess(const XmlBasedContract& action,
                            const ApplicationControlPolicyContract& policy, QELProcInfo& process,
                            QELPolicyEvaluationResult& result) const override;
};

}  // namespace qel
