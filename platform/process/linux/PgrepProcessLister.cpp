/*
 * Answers whether a process name is running by starting pgrep and reading how it ended, not what
 * it printed.
 */
#include "platform/process/linux/PgrepProcessLister.h"

#include <fmt/format.h>

#include "platform/process/CommandRunner.h"

namespace platform {

std::expected<bool, std::string> PgrepProcessLister::isRunning(const std::string& name) {
  CommandOptions options;
  options.timeout = timeout_;
  // "--" keeps a name that starts with a dash from reading as an option.
  const auto result = runCommand({program_.string(), "-x", "--", name}, options);
  if (!result) return std::unexpected(result.error());
  // Checked before the exit status: a command stopped at its limit could still exit with 0 or 1,
  // which would read as an answer.
  if (result->timedOut) return std::unexpected(fmt::format("{} timed out", program_.string()));
  if (result->exitedWith(0)) return true;
  if (result->exitedWith(1)) return false;
  if (result->terminatingSignal != 0)
    return std::unexpected(
        fmt::format("{} ended by signal {}", program_.string(), result->terminatingSignal));
  return std::unexpected(
      fmt::format("{} exited with status {}", program_.string(), result->exitStatus));
}

// Callers get the interface alone; the program path and the ten-second limit are the constructor's
// defaults.
std::unique_ptr<ProcessLister> ProcessLister::system() {
  return std::make_unique<PgrepProcessLister>();
}

}  // namespace platform
