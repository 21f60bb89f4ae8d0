/*
 * Sends the file inventory daemon a one-way message that carries only the policy id.
 */
#include "zvcored/tasks/commands/fileinventory/ResourceDiscoveryCommand.h"

#include "zvcored/tasks/commands/CompanionCalls.h"

namespace zv::tasks {

Command::Result ResourceDiscoveryCommand::run(const CommandParameters& parameters,
                                              const Uuid& policyId) {
  if (!parameters.empty())
    logger_.info("Command {} unexpectedly called with parameters; they will be ignored.",
                 "Invoke-ResourceDiscovery");
  // The text only names the operation in the log line for an undelivered message; the member
  // pointer below selects the method that is called.
  return CompanionCalls::sendOneWay<FileInventoryXPCProtocol>(
      MachServiceName::fileInventory(), "invokeResourceDiscoveryWithPolicyId:",
      [&policyId](platform::XpcRemoteProxy& proxy) {
        proxy.call(&FileInventoryXPCProtocol::invokeResourceDiscovery, policyId);
      },
      logger_);
}

}  // namespace zv::tasks
