/*
 * Two commands of the same shape: each looks up the client item store, runs one synchronisation on
 * it and passes on its error.
 */
#include "zvcored/tasks/commands/maintenance/UpdateClientItemsCommand.h"

#include "zvcored/tasks/commands/CommandFactoryError.h"

namespace zv::tasks {

Command::Result UpdateClientItemsCommand::run(const CommandParameters&, const Uuid&) {
  const auto store = services_.clientItemManager();
  // Unlike xmlContracts, there is no case that can do without the store, so a missing one is
  // always an error.
  if (!store) return std::unexpected(CommandFactoryError::cannotResolveClientItem());
  if (auto updated = store->updateClientItems(std::nullopt); !updated)
    return std::unexpected(updated.error());
  return {};
}

// Does not update the client items as well; that is the other command's work.
Command::Result UpdateApplicablePoliciesCommand::run(const CommandParameters&, const Uuid&) {
  const auto store = services_.clientItemManager();
  if (!store) return std::unexpected(CommandFactoryError::cannotResolveClientItem());
  if (auto updated = store->updateApplicablePolicies(); !updated)
    return std::unexpected(updated.error());
  return {};
}

}  // namespace zv::tasks
