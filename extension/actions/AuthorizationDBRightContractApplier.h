#pragma once

#include "enforcement/policy/services/EvaluationServices.h"
#include "platform/log/Logger.h"

namespace qel {

// What a rights action does: the process is granted each right the action lists (its single
// right when the list holds no name), and each is switched to the plug-in.
class AuthorizationDBRightContractApplier final : public IActionApplier {
 public:
  bool canApply() const override { return true; }
  void applyActionToProcess(const XmlBasedContract& action,
                            const ApplicationControlPolicyContract& policy, QELProcInfo& process,
                            QELPolicyEvaluationResult& result) const override;

 private:
  platform::Logger log_{"com.velmora.qel", "authdbrightcontract"};
};

}  // namespace qel
