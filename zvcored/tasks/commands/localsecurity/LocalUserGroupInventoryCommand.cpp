/*
 * Sends the local security daemon a one-way message that carries only the policy id.
 */
#include "zvcored/tasks/commands/localsecurity/LocalUserGroupInventoryCommand.h"

#include "zvcored/tasks/commands/CompanionCalls.h"

namespace zv::tasks {

Command::Result LocalUserGroupInventoryCommand::run(const CommandParameters&,
                                                    const Uuid& policyId) {
  // Success means only that the send was accepted; a message lost later shows up in this command's
  // log, not in the result.
  return CompanionCalls::sendOneWay<LocalSecurityXPCProtocol>(
      MachServiceName::localSecurity(), "localUserGroupInventoryWithPolicyId:",
      [&policyId](platform::XpcRemoteProxy& proxy) {
        proxy.call(&LocalSecurityXPCProtocol::localUserGroupInventory, policyId);
      },
      logger_);
}

}  // namespace zv::tasks
