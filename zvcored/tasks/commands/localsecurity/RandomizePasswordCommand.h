#pragma once

#include <string_view>

#include "zvcored/tasks/commands/Command.h"

namespace zv::tasks {

// Asks the local security daemon to randomize a local account's password, with every parameter
// passed on as its plain text; the daemon decides what is missing or invalid. The outcome is
// logged, and the daemon's error (or the call's) fails the command with its description, so
// that a password that was not changed never reaches the server as a task done.
class RandomizePasswordCommand final : public Command {
 public:
  static constexpr std::string_view kCommandItemId = "a774ede4-5cef-4905-928d-5a805357928d";

  Result run(const CommandParameters& parameters, const Uuid& policyId) override;

 private:
  platform::Logger logger_ = commandLogger();
};

}  // namespace zv::tasks
