#pragma once

#include <string_view>

#include "zvcored/tasks/commands/Command.h"
#include "zvcored/tasks/commands/CommandServices.h"

namespace zv::tasks {

// Hands the file inventory daemon the XML of the file-specification client items named by
// "FileSpecificationIds" (a list of GUIDs) for a file location inventory, and returns once the
// message is sent.
class FileLocationInventoryCommand final : public Command {
 public:
  static constexpr std::string_view kCommandItemId = "961ff473-7c6b-4e59-a855-ee34775b700a";

  explicit FileLocationInventoryCommand(CommandServices services)
      : services_(std::move(services)) {}

  Result run(const CommandParameters& parameters, const Uuid& policyId) override;

 private:
  platform::Logger logger_ = commandLogger("filelocationinventory");
  CommandServices services_;
};

}  // namespace zv::tasks
