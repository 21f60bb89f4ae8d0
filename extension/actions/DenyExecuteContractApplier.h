#pragma once

#include "enforcement/policy/services/EvaluationServices.h"
#include "platform/log/Logger.h"

namespace qel {

// What a deny action does to a launch: the answer becomes a deny (which no later action can turn
// back into an allow), and the result carries the launch's stored event.
class DenyExecuteContractApplier final : public IActionApplier {
 public:
  bool canApply() const override { return true; }
  void applyActionToProcess(const XmlBasedContract& action,
                            const ApplicationControlPolicyContract& policy, QELProcInfo& process,
                            QELPolicyEvaluationResult& result) const override;

 private:
  platform::Logger log_{"com.velmora.qel", "denyexecutecontract"};
};

}  // namespace qel
