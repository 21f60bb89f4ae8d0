/*
 * Reads the action's two ids and writes at most one error to the log; neither the process record
 * nor the evaluation result is touched.
 */
#include "extension/actions/AdjustEffectiveProcessRightsContractApplier.h"

#include "enforcement/policy/actions/AdjustEffectiveProcessRightsContract.h"

namespace qel {

void AdjustEffectiveProcessRightsContractApplier::applyActionToProcess(
    const XmlBasedContract& contract, const ApplicationControlPolicyContract&, QELProcInfo&,
    QELPolicyEvaluationResult&) const {
  // A reference cast throws std::bad_cast on a contract of another type, so callers must pass this
  // action's own kind.
  const auto& action = dynamic_cast<const AdjustEffectiveProcessRightsContract&>(contract);
  if (action.EUID != 0 || action.EGID != 0)
    log_.error(
        "Adjusting process rights for processes is no longer supported! EUID and EGID from "
        "action's configuration are not used and a process gets these values automatically set "
        "to 0.");
}

}  // namespace qel
