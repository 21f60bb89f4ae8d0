#pragma once

#include <chrono>
#include <string_view>

#include "zvcored/tasks/commands/Command.h"

namespace zv::tasks {

// Runs the text "Script" with "/bin/bash -c", as the core daemon's user, with its environment
// and working folder and an empty standard input, and logs the exit status and the output of
// both streams. A script that fails, or cannot be started, does not fail the command; only a
// missing or empty script, and a script that runs past its limit, do.
//
// What a script can do to the daemon is bounded: it is stopped at its limit (a terminate
// request, then its whole process group is killed after a grace period); the output kept of
// each stream is capped (the log says how many bytes were left out); and the run ends shortly
// after the script itself exits, even when something it started in the background still holds
// its output.
class ShellScriptCommand final : public Command {
 public:
  static constexpr std::string_view kCommandItemId = "b728da95-7b21-46b6-a210-ba5697e25144";
  static constexpr std::string_view kShell = "/bin/bash";

  static constexpr std::string_view kTimeLimitSetting = "shellScriptTimeout";
  static constexpr std::chrono::seconds kDefaultTimeLimit{3600};
  static constexpr std::string_view kTerminateGraceSetting = "shellScriptTerminateGrace";
  static constexpr std::chrono::seconds kDefaultTerminateGrace{10};
  static constexpr std::string_view kOutputDrainSetting = "shellScriptOutputDrain";
  static constexpr std::chrono::seconds kDefaultOutputDrain{1};

  Result run(const CommandParameters& parameters, const Uuid& policyId) override;

 private:
  static const platform::Logger& logger();
};

}  // namespace zv::tasks
