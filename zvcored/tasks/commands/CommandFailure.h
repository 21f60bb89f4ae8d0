#pragma once

#include <string>
#include <variant>

#include "zvcored/clientitems/ClientItemManagerError.h"
#include "zvcored/tasks/commands/CommandError.h"
#include "zvcored/tasks/commands/CommandFactoryError.h"

namespace zv::tasks {

// Why a command could not be made or why its run failed: one of the task engine's own errors,
// or an error of what the command called (the client item store, the server, a companion
// daemon, the script's run) passed on with its description. The description is what a task's
// faulted status reports.
class CommandFailure {
 public:
  CommandFailure(CommandError error) : error_(std::move(error)) {}            // NOLINT
  CommandFailure(CommandFactoryError error) : error_(std::move(error)) {}     // NOLINT
  CommandFailure(ClientItemManagerError error) : error_(std::move(error)) {}  // NOLINT
  static CommandFailure passedOn(std::string description) {
    return CommandFailure(std::move(description));
  }

  std::string description() const;
  // The error when it is of that kind, else nothing.
  template <typename E>
  const E* as() const {
    return std::get_if<E>(&error_);
  }

 private:
  explicit CommandFailure(std::string description) : error_(std::move(description)) {}

  std::variant<CommandError, CommandFactoryError, ClientItemManagerError, std::string> error_;
};

}  // namespace zv::tasks
