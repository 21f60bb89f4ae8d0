#pragma once

namespace qel {

// Registers the appliers of the actions that message the user, prepare sudo's commands, grant
// group membership, quarantine a program, or only log (the effective-rights action); called
// by QELActionAppliers::registerAll.
struct ProcessActionAppliers {
  static void registerAll();
};

}  // namespace qel
