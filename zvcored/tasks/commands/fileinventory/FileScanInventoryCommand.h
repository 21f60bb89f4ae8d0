#pragma once

#include <string_view>

#include "zvcored/tasks/commands/Command.h"
#include "zvcored/tasks/commands/CommandServices.h"

namespace zv::tasks {

// Hands the file inventory daemon the XML of the file specifications ("FileSpecificationIds")
// and of the reporting specifications ("ReportingSpecificationIds"), both lists of GUIDs, for
// a file scan, and returns once the message is sent.
class FileScanInventoryCommand final : public Command {
 public:
  static constexpr std::string_view kCommandItemId = "31d79731-d20e-41e8-ad5f-55320a8bad58";

  explicit FileScanInventoryCommand(CommandServices services) : services_(std::move(services)) {}

  Result run(const CommandParameters& parameters, const Uuid& policyId) override;

 private:
  platform::Logger logger_ = commandLogger("filescaninventory");
  CommandServices services_;
};

}  // namespace zv::tasks
