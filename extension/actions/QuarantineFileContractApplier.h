#pragma once

#include "enforcement/policy/services/EvaluationServices.h"

namespace qel {

// What a quarantine action does: the launch is denied, and the program, or the application
// bundle it lies in, is moved into the quarantine folder under "<time>-<name>", root's alone.
class QuarantineFileContractApplier final : public IActionApplier {
 public:
  bool canApply() const override { return true; }
  void applyActionToProcess(const XmlBasedContract& action,
                            const ApplicationControlPolicyContract& policy, QELProcInfo& process,
                            QELPolicyEvaluationResult& result) const override;
};

}  // namespace qel
