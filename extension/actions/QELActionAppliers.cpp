/*
 * Fills the service container with one applier per action type, stored under the shared
 * IActionApplier key so that it can be found from the action's type. Four pairs are registered
 * directly, then control passes to ProcessActionAppliers for its own group.
 */
#include "extension/actions/QELActionAppliers.h"

#include <memory>

#include "enforcement/policy/actions/AllowCopyContract.h"
#include "enforcement/policy/actions/AuthorizationDBRightContract.h"
#include "enforcement/policy/actions/DenyExecuteContract.h"
#include "enforcement/policy/actions/DisplayAdvancedMessageContract.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "extension/actions/AllowCopyContractApplier.h"
#include "extension/actions/AuthorizationDBRightContractApplier.h"
#include "extension/actions/DenyExecuteContractApplier.h"
#include "extension/actions/DisplayAdvancedMessageContractApplier.h"
#include "extension/actions/ProcessActionAppliers.h"

namespace qel {
namespace {

template <typename Action, typename Applier>
void add() {
  // The registered applier is a const object, so it cannot keep state about one launch in ordinary
  // members; whatever it learns has to go into the process record or the result.
  ServiceContainer::registerServiceType<Action, IActionApplier>(std::make_shared<const Applier>(),
                                                                IActionApplier::kServiceTypeKey);
}

}  // namespace

void QELActionAppliers::registerAll() {
  add<DenyExecuteContract, DenyExecuteContractApplier>();
  add<AllowCopyContract, AllowCopyContractApplier>();
  add<AuthorizationDBRightContract, AuthorizationDBRightContractApplier>();
  add<DisplayAdvancedMessageContract, DisplayAdvancedMessageContractApplier>();
  ProcessActionAppliers::registerAll();
}

}  // namespace qel
