#pragma once

#include "enforcement/policy/services/EvaluationServices.h"

namespace qel {

// What a group membership action does: the just-in-time manager adds the launching user to
// the group for the process, for the time and with the options the action names.
class JITGroupMembershipContractApplier final : public IActionApplier {
 public:
  bool canApply() const override { return true; }
  void applyActionToProcess(const XmlBasedContract& action,
                            const ApplicationControlPolicyContract& policy, QELProcInfo& process,
                            QELPolicyEvaluationResult& result) const override;
};

}  // namespace qel
