#pragma once

#include <string_view>

#include "zvcored/tasks/commands/Command.h"
#include "zvcored/tasks/commands/CommandServices.h"

namespace zv::tasks {

// Hands the local security daemon the XML of the provisioned-user and provisioned-user-group
// client items named by "ProvisionedUserIds" and "ProvisionedUserGroupIds" (lists of GUIDs,
// both required) and waits for its answer. The outcome is logged; a bad parameter, the store or
// the server failing to give the items, and the daemon's error (or the call's) fail the command,
// the last with its description, so that accounts that were not provisioned never reach the
// server as a task done.
class ProvisionSecurityCommand final : public Command {
 public:
  static constexpr std::string_view kCommandItemId = "b9522eae-dd19-483c-a213-96e9de10fc4f";

  explicit ProvisionSecurityCommand(CommandServices services) : services_(std::move(services)) {}

  Result run(const CommandParameters& parameters, const Uuid& policyId) override;

 private:
  platform::Logger logger_ = commandLogger();
  CommandServices services_;
};

}  // namespace zv::tasks
