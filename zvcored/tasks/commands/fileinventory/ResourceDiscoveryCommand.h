#pragma once

#include <string_view>

#include "zvcored/tasks/commands/Command.h"

namespace zv::tasks {

// Asks the file inventory daemon to run resource discovery for the policy, and returns once
// the message is sent. It takes no parameters; any it is given are logged and ignored.
class ResourceDiscoveryCommand final : public Command {
 public:
  static constexpr std::string_view kCommandItemId = "77582ef2-bd52-4d32-8dc5-8ccd9130aa6e";

  Result run(const CommandParameters& parameters, const Uuid& policyId) override;

 private:
  platform::Logger logger_ = commandLogger("resourcediscovery");
};

}  // namespace zv::tasks
