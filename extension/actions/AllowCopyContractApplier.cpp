/*
 * Grants the process one fixed right by its pid, unless the result already denies an installer
 * helper operation. The evaluation result is only read here, and the later approval step grants
 * nothing.
 */
#include "extension/actions/AllowCopyContractApplier.h"

#include "enforcement/policy/contracts/XmlBasedContract.h"
#include "enforcement/policy/evaluation/QELPolicyEvaluationResult.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "extension/actions/RightsGrant.h"

namespace qel {

void AllowCopyContractApplier::applyActionToProcess(const XmlBasedContract& action,
                                                    const ApplicationControlPolicyContract&,
                                                    QELProcInfo& process,
                                                    QELPolicyEvaluationResult& result) const {
  const auto name = action.Name.value_or("");
  // Both conditions must hold to skip the grant: a denied launch with no stored event, or with one
  // of another kind, still gets the right. Testing storedEvent first guards the dereference. The
  // response is read as it stands now, so a denial set afterwards does not hold the grant back.
  if (result.storedEvent && result.storedEvent->isInstallHelperOperation() &&
      result.getKernelResponse() == QELPolicyEvaluationResult::kDeny) {
    log_.notice(
        "Not processing '{}' for right '{}' because the installer helper operation is "
        "denied.",
        name, kInstallRight);
    return;
  }
  log_.debug("applyActionToProcess - Processing '{}', right '{}'...", name, kInstallRight);
  RightsGrant::grantRights({kInstallRight}, process.pid, log_);
}

void AllowCopyContractApplier::afterApproval(const XmlBasedContract&,
                                             const ApplicationControlPolicyContract&,
                                             QELPolicyEvaluationResult&) const {
  log_.notice("Allow copy action to /Applications is no longer supported.");
}

}  // namespace qel
