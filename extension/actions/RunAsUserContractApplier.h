#pragma once

#include "enforcement/policy/services/EvaluationServices.h"

namespace qel {

// What a run-as action does to a command sudo asks about: the plug-in gets the event with the
// user to run it as, whether that user's password is asked, and the prompt delay.
class RunAsUserContractApplier final : public IActionApplier {
 public:
  bool canApply() const override { return true; }
  void applyActionToProcess(const XmlBasedContract& action,
                            const ApplicationControlPolicyContract& policy, QELProcInfo& process,
                            QELPolicyEvaluationResult& result) const override;
};

}  // namespace qel
