#pragma once

#include "enforcement/policy/services/EvaluationServices.h"
#include "platform/log/Logger.h"

namespace qel {

// What an allow-copy action does: the process is granted the install right, so that its copy
// into the applications folder or its package install is elevated through the plug-in. Its
// after-approval step only says that the old copy-after-approval flow is gone.
class AllowCopyContractApplier final : public IActionApplier {
 public:
  static constexpr const char* kInstallRight = "system.install.software";

  bool canApply() const override { return true; }
  bool hasAfterApproval() const override { return true; }
  void applyActionToProcess(const XmlBasedContract& action,
                            const ApplicationControlPolicyContract& policy, QELProcInfo& process,
                            QELPolicyEvaluationResult& result) const override;
  void afterApproval(const XmlBasedContract& action, const ApplicationControlPolicyContract& policy,
                     QELPolicyEvaluationResult& result) const override;

 private:
  platform::Logger log_{"com.velmora.qel", "allowcopycontract"};
};

}  // namespace qel
