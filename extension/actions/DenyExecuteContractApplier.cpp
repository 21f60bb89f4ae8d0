#include "extension/actions/DenyExecuteContractApplier.h"

#include "enforcement/policy/evaluation/QELPolicyEvaluationResult.h"
#include "enforcement/policy/records/QELProcInfo.h"

namespace qel {

void DenyExecuteContractApplier::applyActionToProcess(const XmlBasedContract&,
                                                      const ApplicationControlPolicyContract&,
                                                      QELProcInfo& process,
                                                      QELPolicyEvaluationResult& result) const {
  log_.info("Deny process rights for process {} ({})", process.pid,
            process.fileInfo ? process.fileInfo->path() : std::string());
  result.setResponseToKernel(QELPolicyEvaluationResult::kDeny);
  // The stored event made from the process record, which travels to the user application,
  // joins here once stored events are filled in.
}

}  // namespace qel
