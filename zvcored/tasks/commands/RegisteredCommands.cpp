/*
 * Pairs each command's item id with a function that makes the command, and hands out the pairs as
 * one fixed list. The template builds a pair from a command type, and the list below names the
 * types that can be made this way. ProvisionServiceAccountCommand has no entry, which keeps a task
 * from naming it.
 */
#include <memory>
#include <type_traits>

#include "zvcored/tasks/commands/CommandFactory.h"
#include "zvcored/tasks/commands/fileinventory/FileLocationInventoryCommand.h"
#include "zvcored/tasks/commands/fileinventory/FileScanInventoryCommand.h"
#include "zvcored/tasks/commands/fileinventory/ResourceDiscoveryCommand.h"
#include "zvcored/tasks/commands/localsecurity/LocalUserGroupInventoryCommand.h"
#include "zvcored/tasks/commands/localsecurity/ProvisionSecurityCommand.h"
#include "zvcored/tasks/commands/localsecurity/RandomizePasswordCommand.h"
#include "zvcored/tasks/commands/maintenance/ShellScriptCommand.h"
#include "zvcored/tasks/commands/maintenance/UpdateClientItemsCommand.h"
#include "zvcored/tasks/commands/maintenance/VorRegistrationCommand.h"
#include "zvcored/tasks/inventory/MacInventoryCommand.h"
#include "zvcored/tasks/inventory/browser/BrowserExtensionInventoryCommand.h"

namespace zv::tasks {
namespace {

template <typename T>
RegisteredCommand registered() {
  // The lambda captures nothing: the services arrive with each call, and a command that wants them
  // gets its own copy.
  return {uuidLiteral(T::kCommandItemId),
          [](const CommandServices& services) -> std::unique_ptr<Command> {
            // Chosen at compile time. ShellScriptCommand, for one, has no constructor that takes
            // services, so the first branch is dropped for it and it is default-constructed.
            if constexpr (std::is_constructible_v<T, CommandServices>)
              return std::make_unique<T>(services);
            else
              return std::make_unique<T>();
          }};
}

}  // namespace

const std::vector<RegisteredCommand>& registeredCommandTypes() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<RegisteredCommand> types{
      registered<MacInventoryCommand>(),
      registered<ShellScriptCommand>(),
      registered<VorRegistrationCommand>(),
      registered<UpdateApplicablePoliciesCommand>(),
      registered<UpdateClientItemsCommand>(),
      registered<BrowserExtensionInventoryCommand>(),
      registered<FileLocationInventoryCommand>(),
      registered<FileScanInventoryCommand>(),
      registered<ResourceDiscoveryCommand>(),
      registered<LocalUserGroupInventoryCommand>(),
      registered<ProvisionSecurityCommand>(),
      registered<RandomizePasswordCommand>(),
  };
  return types;
}

}  // namespace zv::tasks
