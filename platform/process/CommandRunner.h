#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct CommandOptions {
  // The command is killed (with its process group) when it runs longer than this.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  // Written to the command's standard input, which is then closed.
  std::string standardInput;
  // Extra descriptors (3 and up) that the command reads data from, such as a pass phrase given
  // as "fd:3", so that secrets never appear on a command line.
  std::map<int, std::string> extraInputs;
  // Variables added to (or replacing in) the inherited environment, "NAME=value".
  std::vector<std::string> addedEnvironment;
  // Variable names removed from the inherited environment.
  std::vector<std::string> removedEnvironment;
  std::optional<std::filesystem::path> workingDirectory;
  std::optional<mode_t> umask;
};

struct CommandResult {
  int exitStatus = -1;        // the exit status when the command exited
  int terminatingSignal = 0;  // the signal that ended it otherwise
  bool timedOut = false;
  std::string standardOutput;
  std::string standardError;

  bool exitedWith(int status) const { return terminatingSignal == 0 && exitStatus == status; }
};

// Runs a program with an argument vector (never through a shell), reading both output pipes
// at once so a large output cannot stall it. Fails only when the program cannot be started;
// a command that runs and fails is a result with its status.
std::expected<CommandResult, std::string> runCommand(const std::vector<std::string>& arguments,
                                                     const CommandOptions& options = {});

// The full path of a program found on PATH (or the name itself when it holds a "/").
std::optional<std::filesystem::path> findProgram(const std::string& name);

}  // namespace platform
