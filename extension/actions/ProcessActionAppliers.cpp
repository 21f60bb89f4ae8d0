#include "extension/actions/ProcessActionAppliers.h"

#include <memory>

#include "enforcement/policy/actions/AdjustEffectiveProcessRightsContract.h"
#include "enforcement/policy/actions/CommandLineApprovalContract.h"
#include "enforcement/policy/actions/CommandLineJustificationContract.h"
#include "enforcement/policy/actions/DisplayUserMessageContract.h"
#include "enforcement/policy/actions/JITGroupMembershipContract.h"
#include "enforcement/policy/actions/QuarantineFileContract.h"
#include "enforcement/policy/actions/RunAsUserContract.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "extension/actions/AdjustEffectiveProcessRightsContractApplier.h"
#include "extension/actions/CommandLineApprovalContractApplier.h"
#include "extension/actions/CommandLineJustificationContractApplier.h"
#include "extension/actions/DisplayUserMessageContractApplier.h"
#include "extension/actions/JITGroupMembershipContractApplier.h"
#include "extension/actions/QuarantineFileContractApplier.h"
#include "extension/actions/RunAsUserContractApplier.h"

namespace qel {
namespace {

template <typename Action, typename Applier>
void add() {
  ServiceContainer::registerServiceType<Action, IActionApplier>(std::make_shared<const Applier>(),
                                                                IActionApplier::kServiceTypeKey);
}

}  // namespace

void ProcessActionAppliers::registerAll() {
  add<AdjustEffectiveProcessRightsContract, AdjustEffectiveProcessRightsContractApplier>();
  add<CommandLineApprovalContract, CommandLineApprovalContractApplier>();
  add<CommandLineJustificationContract, CommandLineJustificationContractApplier>();
  add<DisplayUserMessageContract, DisplayUserMessageContractApplier>();
  add<JITGroupMembershipContract, JITGroupMembershipContractApplier>();
  add<QuarantineFileContract, QuarantineFileContractApplier>();
  add<RunAsUserContract, RunAsUserContractApplier>();
}

}  // namespace qel
