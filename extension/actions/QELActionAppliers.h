#pragma once

namespace qel {

// Registers, in the service container, the appliers of the action types the enforcement service
// applies to launches. An action type without an applier is left out of every evaluation result
// (logged by the evaluator).
struct QELActionAppliers {
  static void registerAll();
};

}  // namespace qel
