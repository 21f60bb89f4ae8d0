/*
 * Answers every evaluation with no match and writes an error to the log naming the filter and the
 * process, whether the process or its parent was to be judged.
 */
#include "enforcement/policy/filters/SelfElevateFilterContract.h"

#include "enforcement/policy/records/QELProcInfo.h"

namespace qel {

const ContractTypeDescriptor& SelfElevateFilterContract::type() {
  static const ContractTypeOf<SelfElevateFilterContract> type;
  return type;
}

bool SelfElevateFilterContract::doesFilterApply(QELProcInfo& procInfo, bool) const {
  log().error(
      "SelfElevateFilterContract is no longer supported - Evaluating filter {} for process {}",
      ItemId, procInfo.pid);
  return false;
}

}  // namespace qel
