#pragma once

#include <string_view>

#include "zvcored/tasks/commands/Command.h"

namespace zv::tasks {

// Asks the local security daemon to take the inventory of local users and groups for the
// policy; returns once the message is sent, without waiting for the inventory. Parameters are
// ignored.
class LocalUserGroupInventoryCommand final : public Command {
 public:
  static constexpr std::string_view kCommandItemId = "d1de4815-2874-4cde-9298-138bb20f7b30";

  Result run(const CommandParameters& parameters, const Uuid& policyId) override;

 private:
  platform::Logger logger_ = commandLogger();
};

}  // namespace zv::tasks
