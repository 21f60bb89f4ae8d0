#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/config/names/Constants.h"
#include "base/config/util/Uuid.h"
#include "platform/log/Logger.h"
#include "zvcored/tasks/commands/CommandFailure.h"
#include "zvcored/tasks/records/CommandParameters.h"

namespace zv::tasks {

// One built-in command of the agent, which a client command item stands for on the server by
// its item id (each command type's kCommandItemId). A command is made for one run and keeps
// nothing between runs. It succeeds by returning and fails with the reason; what it finds it
// reports through other channels (events the companion daemons send, the agent's own stores,
// the log), never as a result.
class Command {
 public:
  using Result = std::expected<void, CommandFailure>;

  virtual ~Command() = default;
  // `policyId` names what the command runs for: the scheduled-command policy, or for a server
  // task the command's own client item. The run may wait (for a companion daemon's answer, a
  // script, the server) within the limits of the timing settings.
  virtual Result run(const CommandParameters& parameters, const Uuid& policyId) = 0;
};

// The log handle of commands that have none of their own.
inline platform::Logger commandLogger(std::string_view category = "commanddispatch") {
  return platform::Logger(std::string(Constants::ZVCore::bundleID), std::string(category));
}

}  // namespace zv::tasks
