/*
 * Answers a launch with a deny and attaches the launch's stored event to the same result. Neither
 * the contract nor the policy is read, so each process passed in gets the same treatment.
 */
#include "extension/actions/DenyExecuteContractApplier.h"

#include "enforcement/execution/ActionUtilities.h"
#include "enforcement/policy/evaluation/QELPolicyEvaluationResult.h"
#include "enforcement/policy/records/QELProcInfo.h"

namespace qel {

void DenyExecuteContractApplier::applyActionToProcess(const XmlBasedContract&,
                                                      const ApplicationControlPolicyContract&,
                                                      QELProcInfo& process,
                                                      QELPolicyEvaluationResult& result) const {
  // A process may come without file information; the log then shows an empty path and the deny
  // still applies.
  log_.info("Deny process rights for process {} ({})", process.pid,
            process.fileInfo ? process.fileInfo->path() : std::string());
  result.setResponseToKernel(QELPolicyEvaluationResult::kDeny);
  // What the user application is told about the denied launch.
  result.storedEvent = ActionUtilities::storedEventWithProcInfo(process);
}

}  // namespace qel
