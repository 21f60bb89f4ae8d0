#pragma once

#include <string_view>

#include "zvcored/tasks/commands/Command.h"
#include "zvcored/tasks/commands/CommandServices.h"

namespace zv::tasks {

// Has the agent register with the server again: the registration manager's next attempt comes
// one second later, through its ordinary cycle. Returns at once, without waiting for the
// attempt or learning its result.
class VorRegistrationCommand final : public Command {
 public:
  static constexpr std::string_view kCommandItemId = "41afc3c7-1a09-4276-80ff-5bed195374fa";

  explicit VorRegistrationCommand(CommandServices services) : services_(std::move(services)) {}

  Result run(const CommandParameters& parameters, const Uuid& policyId) override;

 private:
  CommandServices services_;
};

}  // namespace zv::tasks
