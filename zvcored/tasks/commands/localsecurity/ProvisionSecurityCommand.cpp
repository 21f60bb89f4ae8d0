/*
 * Resolves the user and group ids to XML, passes both lists to the local security daemon in one
 * call and blocks until the reply or the reply limit. The daemon is called only when both lists
 * were resolved without an error. The outcome is logged first and then returned unchanged as the
 * command's result.
 */
#include "zvcored/tasks/commands/localsecurity/ProvisionSecurityCommand.h"

#include "zvcored/tasks/commands/CompanionCalls.h"
#include "zvcored/tasks/commands/XmlContracts.h"

namespace zv::tasks {

Command::Result ProvisionSecurityCommand::run(const CommandParameters& parameters,
                                              const Uuid& policyId) {
  const auto userIds = guidListParameter(parameters, "ProvisionedUserIds");
  if (!userIds) return std::unexpected(CommandError::invalidParameter("ProvisionedUserIds"));
  const auto groupIds = guidListParameter(parameters, "ProvisionedUserGroupIds");
  if (!groupIds) return std::unexpected(CommandError::invalidParameter("ProvisionedUserGroupIds"));

  // The store is skipped only when both lists are empty; one id in either is enough to need it.
  const auto store =
      userIds->empty() && groupIds->empty() ? nullptr : services_.clientItemManager();
  // Ids without an item or XML are skipped, so the daemon may get fewer contracts than there were
  // ids.
  auto users = xmlContracts(store.get(), *userIds, logger_);
  if (!users) return std::unexpected(users.error());
  auto groups = xmlContracts(store.get(), *groupIds, logger_);
  if (!groups) return std::unexpected(groups.error());

  // The temporary connection lives until this whole statement ends, so it is still there while the
  // reply is awaited.
  const auto provisioned = CompanionCalls::callWithErrorReply(
      CompanionCalls::localSecurity(),
      "provisionSecurityWithPolicyId:userContracts:groupContracts:with:",
      [&](auto& proxy, auto completion) {
        proxy.call(&LocalSecurityXPCProtocol::provisionSecurity, policyId, std::move(*users),
                   std::move(*groups), completion);
      });
  if (provisioned)
    logger_.info("Provision Security finished successfully");
  else
    logger_.info("Provision Security finished with an error: {}",
                 provisioned.error().description());
  // Accounts that were not provisioned are a task that failed, with the daemon's reason.
  return provisioned;
}

}  // namespace zv::tasks
