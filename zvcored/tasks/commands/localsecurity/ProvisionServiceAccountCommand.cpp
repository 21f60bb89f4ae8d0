/*
 * Reads the credential id, passes it to the service-account request and maps that request's errors
 * to command failures.
 */
#include "zvcored/tasks/commands/localsecurity/ProvisionServiceAccountCommand.h"

namespace zv::tasks {

Command::Result ProvisionServiceAccountCommand::run(const CommandParameters& parameters,
                                                    const Uuid&) {
  const auto credentialId = guidParameter(parameters, "AgentCredentialsId");
  if (!credentialId) return std::unexpected(CommandError::invalidParameter("AgentCredentialsId"));
  const auto provisioning = services_.serviceAccountProvisioning();
  if (!provisioning)
    return std::unexpected(
        CommandFailure::passedOn("The service-account request of the core daemon is missing."));
  const auto provisioned = provisioning->provisionServiceAccount(*credentialId);
  // A timeout is told apart from other errors so that it gives the same kind of failure as a late
  // reply in CompanionCalls.
  if (!provisioned && provisioned.error().timedOut)
    return std::unexpected(
        CommandError::remoteCallTimedOut("provisionServiceAccountWithCredentialId:with:"));
  // This tests whether an answer came, not what it says, so an answer of false still succeeds.
  if (!provisioned)
    return std::unexpected(CommandFailure::passedOn(provisioned.error().description));
  return {};
}

}  // namespace zv::tasks
