#include "extension/actions/AllowCopyContractApplier.h"

#include "enforcement/policy/contracts/XmlBasedContract.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "extension/actions/RightsGrant.h"

namespace qel {

void AllowCopyContractApplier::applyActionToProcess(const XmlBasedContract& action,
                                                    const ApplicationControlPolicyContract&,
                                                    QELProcInfo& process,
                                                    QELPolicyEvaluationResult&) const {
  // An install-helper event already denied grants nothing; that check joins here once the
  // result carries the stored event of the launch.
  log_.debug("applyActionToProcess - Processing '{}', right '{}'...", action.Name.value_or(""),
             kInstallRight);
  RightsGrant::grantRights({kInstallRight}, process.pid, log_);
}

void AllowCopyContractApplier::afterApproval(const XmlBasedContract&,
                                             const ApplicationControlPolicyContract&,
                                             QELPolicyEvaluationResult&) const {
  log_.notice("Allow copy action to /Applications is no longer supported.");
}

}  // namespace qel
