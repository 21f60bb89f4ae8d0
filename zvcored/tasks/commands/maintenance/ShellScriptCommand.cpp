/*
 * Runs the script text through the shell under limits taken from the settings, then logs a status
 * and both output streams in one entry. The command's result is separate from the script's: a
 * non-zero status is only logged, while running past the time limit is an error.
 */
#include "zvcored/tasks/commands/maintenance/ShellScriptCommand.h"

#include <fmt/format.h>

#include "base/config/settings/TimingSettings.h"
#include "base/security/TextEncoding.h"
#include "platform/process/CommandRunner.h"

namespace zv::tasks {
namespace {

// The status that stands for a script that could not be started at all.
constexpr int kNotStarted = 2;

// The cast drops any part finer than a millisecond.
std::chrono::milliseconds setting(std::string_view key, std::chrono::seconds defaultValue) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      TimingSettings::seconds(key, defaultValue));
}

// With 500 bytes dropped the text ends in " [500 more bytes left out]"; with none it gets no note.
std::string outputText(std::string bytes, std::size_t dropped) {
  auto text = utf8OrEmpty(std::move(bytes));
  if (dropped > 0) text += fmt::format(" [{} more bytes left out]", dropped);
  return text;
}

}  // namespace

const platform::Logger& ShellScriptCommand::logger() {
  static const platform::Logger instance = commandLogger("shellscriptcommand");
  return instance;
}

Command::Result ShellScriptCommand::run(const CommandParameters& parameters, const Uuid&) {
  const auto script = textParameter(parameters, "Script");
  if (!script || script->empty()) return std::unexpected(CommandError::invalidParameter("Script"));

  platform::CommandOptions options;
  options.timeout = setting(kTimeLimitSetting, kDefaultTimeLimit);
  options.terminateGrace = setting(kTerminateGraceSetting, kDefaultTerminateGrace);
  options.drainAfterExit = setting(kOutputDrainSetting, kDefaultOutputDrain);
  auto result = platform::runCommand({std::string(kShell), "-c", *script}, options);
  // The launch error is logged in place of the script's error output. A script can also exit with
  // 2 itself, so that text is what tells the two cases apart.
  if (!result) {
    logger().info("Return Code: {}\n Output: {}\n Error: {}", kNotStarted, "",
                  "Unable to launch " + std::string(kShell) + ": " + result.error());
    return {};
  }
  // Follows the shell's convention for a process ended by a signal: SIGKILL, number 9, is logged
  // as 137.
  const int status =
      result->terminatingSignal != 0 ? 128 + result->terminatingSignal : result->exitStatus;
  logger().info("Return Code: {}\n Output: {}\n Error: {}", status,
                outputText(std::move(result->standardOutput), result->standardOutputDropped),
                outputText(std::move(result->standardError), result->standardErrorDropped));
  // Tested after the logging, so that what a stopped script had written is still in the log.
  if (result->timedOut)
    return std::unexpected(CommandFailure::passedOn(
        fmt::format("The script ran longer than its limit of {} seconds and was stopped.",
                    std::chrono::duration<double>(options.timeout).count())));
  return {};
}

}  // namespace zv::tasks
