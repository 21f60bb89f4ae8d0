#pragma once

#include <string_view>

#include "base/server/events/DataClass.h"
#include "zvcored/tasks/commands/Command.h"
#include "zvcored/tasks/commands/CommandServices.h"

namespace zv::tasks {

// Reports the machine's hardware, operating system and system configuration as one signed
// inventory event: a row of each on the agent's own resource. A group that cannot be gathered
// is logged and its row left empty; the event goes all the same. Its parameters are not read.
class MacInventoryCommand final : public Command {
 public:
  static constexpr std::string_view kCommandItemId = "ff1f1c25-70bc-496c-85ce-7df424dd3b13";

  explicit MacInventoryCommand(CommandServices services) : services_(std::move(services)) {}

  Result run(const CommandParameters& parameters, const Uuid& policyId) override;

  static const DataClass& macHardwareInfo();
  static const DataClass& macOSInfo();
  static const DataClass& macSystemConfig();

 private:
  CommandServices services_;
};

}  // namespace zv::tasks
