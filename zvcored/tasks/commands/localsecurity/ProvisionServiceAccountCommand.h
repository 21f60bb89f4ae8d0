#pragma once

#include <string_view>

#include "zvcored/tasks/commands/Command.h"
#include "zvcored/tasks/commands/CommandServices.h"

namespace zv::tasks {

// Has the local security daemon provision the agent's service account with the credential
// item "AgentCredentialsId" (a GUID), through the client item store's service-account request
// and its own time limit. Only the client item store runs it; no task or schedule can name it.
// A false answer is logged and succeeds; no answer, in time or at all, fails the command.
class ProvisionServiceAccountCommand final : public Command {
 public:
  static constexpr std::string_view kCommandItemId = "194E7425-39E6-4F9A-9BE8-381ED138EDF4";

  explicit ProvisionServiceAccountCommand(CommandServices services)
      : services_(std::move(services)) {}

  Result run(const CommandParameters& parameters, const Uuid& policyId) override;

 private:
  CommandServices services_;
};

}  // namespace zv::tasks
