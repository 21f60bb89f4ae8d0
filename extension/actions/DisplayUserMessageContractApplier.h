#pragma once

#include "enforcement/policy/services/EvaluationServices.h"

namespace qel {

// What a user message action does: a plain notification for the user application, with the
// launch's file, folder, path, pid and command line filled into its text and title.
class DisplayUserMessageContractApplier final : public IActionApplier {
 public:
  bool canApply() const override { return true; }
  void applyActionToProcess(const XmlBasedContract& action,
                            const ApplicationControlPolicyContract& policy, QELProcInfo& process,
                            QELPolicyEvaluationResult& result) const override;
};

}  // namespace qel
