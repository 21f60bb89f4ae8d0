#pragma once

#include "enforcement/policy/services/EvaluationServices.h"

namespace qel {

// What a command-line justification action does to a command sudo asks about: the plug-in
// gets the event with the question the user must answer before the command runs.
class CommandLineJustificationContractApplier final : public IActionApplier {
 public:
  bool canApply() const override { return true; }
  void applyActionToProcess(const XmlBasedContract& action,
                            const ApplicationControlPolicyContract& policy, QELProcInfo& process,
                            QELPolicyEvaluationResult& result) const override;
};

}  // namespace qel
