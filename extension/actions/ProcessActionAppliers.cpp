/*
 * Connects seven action contract types with the appliers that carry them out. Each registration is
 * independent of the others. The deny and advanced message appliers are not in this set.
 */
#include "extension/actions/ProcessActionAppliers.h"

#include "enforcement/policy/actions/AdjustEffectiveProcessRightsContract.h"
#include "enforcement/policy/actions/CommandLineApprovalContract.h"
#include "enforcement/policy/actions/CommandLineJustificationContract.h"
#include "enforcement/policy/actions/DisplayUserMessageContract.h"
#include "enforcement/policy/actions/JITGroupMembershipContract.h"
#include "enforcement/policy/actions/QuarantineFileContract.h"
#include "enforcement/policy/actions/RunAsUserContract.h"
#include "extension/actions/AdjustEffectiveProcessRightsContractApplier.h"
#include "extension/actions/CommandLineApprovalContractApplier.h"
#include "extension/actions/CommandLineJustificationContractApplier.h"
#include "extension/actions/DisplayUserMessageContractApplier.h"
#include "extension/actions/JITGroupMembershipContractApplier.h"
#include "extension/actions/QuarantineFileContractApplier.h"
#include "extension/actions/RegisterApplier.h"
#include "extension/actions/RunAsUserContractApplier.h"

namespace qel {

void ProcessActionAppliers::registerAll() {
  // The first type argument is the contract and the second its applier, and the two must belong
  // together. The justification, user message and group membership appliers cast the contract by
  // reference to their own type, so a wrong pair still compiles here but throws std::bad_cast when
  // the action is applied. A new action of this kind needs its own line here.
  registerApplier<AdjustEffectiveProcessRightsContract,
                  AdjustEffectiveProcessRightsContractApplier>();
  registerApplier<CommandLineApprovalContract, CommandLineApprovalContractApplier>();
  registerApplier<CommandLineJustificationContract, CommandLineJustificationContractApplier>();
  registerApplier<DisplayUserMessageContract, DisplayUserMessageContractApplier>();
  registerApplier<JITGroupMembershipContract, JITGroupMembershipContractApplier>();
  registerApplier<QuarantineFileContract, QuarantineFileContractApplier>();
  registerApplier<RunAsUserContract, RunAsUserContractApplier>();
}

}  // namespace qel
