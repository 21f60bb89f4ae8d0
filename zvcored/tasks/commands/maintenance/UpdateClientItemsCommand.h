#pragma once

#include <string_view>

#include "zvcored/tasks/commands/Command.h"
#include "zvcored/tasks/commands/CommandServices.h"

namespace zv::tasks {

// Synchronises every client item changed since the newest stored one, outside the store's
// regular cycle; the store's or the server's error fails the command.
class UpdateClientItemsCommand final : public Command {
 public:
  static constexpr std::string_view kCommandItemId = "07de9bad-3f44-432e-949d-8a734c7a8c24";

  explicit UpdateClientItemsCommand(CommandServices services) : services_(std::move(services)) {}

  Result run(const CommandParameters& parameters, const Uuid& policyId) override;

 private:
  CommandServices services_;
};

// Synchronises the agent's applicable policies; the store's or the server's error fails it.
class UpdateApplicablePoliciesCommand final : public Command {
 public:
  static constexpr std::string_view kCommandItemId = "8f263d6e-ce98-4b1d-91f3-85992a880399";

  explicit UpdateApplicablePoliciesCommand(CommandServices services)
      : services_(std::move(services)) {}

  Result run(const CommandParameters& parameters, const Uuid& policyId) override;

 private:
  CommandServices services_;
};

}  // namespace zv::tasks
