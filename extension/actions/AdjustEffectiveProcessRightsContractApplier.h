#pragma once

#include "enforcement/policy/services/EvaluationServices.h"
#include "platform/log/Logger.h"

namespace qel {

// What an effective-rights action does now: nothing but say, when it asks for other ids than
// root's, that a process's effective ids are no longer changed.
class AdjustEffectiveProcessRightsContractApplier final : public IActionApplier {
 public:
  bool canApply() const override { return true; }
  void applyActionToProcess(const XmlBasedContract& action,
                            const ApplicationControlPolicyContract& policy, QELProcInfo& process,
                            QELPolicyEvaluationResult& result) const override;

 private:
  platform::Logger log_{"com.velmora.qel", "adjusteffectiveprocessrightscontract"};
};

}  // namespace qel
