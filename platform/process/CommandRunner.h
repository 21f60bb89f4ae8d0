#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/UserCredentials.h"

namespace platform {

struct CommandOptions {
  static constexpr std::size_t kDefaultOutputLimit = 64 * 1024;

  // The command is killed (with its process group) when it runs longer than this.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  // When set, the time limit first sends the command a terminate request (SIGTERM), so that a
  // command that can end cleanly does; its process group is killed when it is still running,
  // or still holds the output pipes, this long afterwards.
  std::optional<std::chrono::milliseconds> terminateGrace;
  // When set, the run ends this long after the command itself has exited, even when something
  // it started in the background still holds the output pipes (which is then left running).
  // Without it the run lasts as long as a pipe is open, up to the time limit.
  std::optional<std::chrono::milliseconds> drainAfterExit;
  // Bytes kept of each output stream. Both are read to their end all the same, so the command
  // never stalls on a full pipe; what lies beyond the limit is counted and dropped. The cut
  // never splits a UTF-8 character, so output that is UTF-8 stays UTF-8.
  std::size_t outputLimit = kDefaultOutputLimit;
  // Runs the command as this user (its uid, gid and groups, with HOME, USER and LOGNAME set),
  // never with the caller's own credentials. Switching to another user needs root; starting
  // fails when the switch does.
  std::optional<UserCredentials> runAs;
  // Written to the command's standard input, which is then closed.
  std::string standardInput;
  // When set, the command's standard output goes straight to this descriptor (a file the caller
  // opened for writing), so that output of any size is never held here; the result's
  // standardOutput then stays empty.
  std::optional<int> standardOutputDescriptor;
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
  bool timedOut = false;      // the time limit was reached (the command may still have exited)
  std::string standardOutput;
  std::string standardError;
  // Bytes read beyond the output limit and dropped.
  std::size_t standardOutputDropped = 0;
  std::size_t standardErrorDropped = 0;

  bool exitedWith(int status) const { return terminatingSignal == 0 && exitStatus == status; }
};

// Runs a program with an argument vector (never through a shell), reading both output pipes
// at once so a large output cannot stall it. The time limit holds until the command has been
// reaped, even when it closes its pipes early; a command that reaches it has its whole process
// group killed before the run returns. Fails only when the program cannot be started; a
// command that runs and fails is a result with its status.
std::expected<CommandResult, std::string> runCommand(const std::vector<std::string>& arguments,
                                                     const CommandOptions& options = {});

// The full path of a program found on PATH (or the name itself when it holds a "/").
std::optional<std::filesystem::path> findProgram(const std::string& name);

}  // namespace platform
