#pragma once

#include <memory>

#include "enforcement/policy/services/EvaluationServices.h"
#include "enforcement/policy/services/ServiceContainer.h"

namespace qel {

// Registers the applier of an action type, under the key the evaluator and the execution
// controller look it up by.
template <typename Action, typename Applier>
void registerApplier() {
  ServiceContainer::registerServiceType<Action, IActionApplier>(std::make_shared<const Applier>(),
                                                                IActionApplier::kServiceTypeKey);
}

}  // namespace qel
