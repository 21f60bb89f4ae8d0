#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// A process that holds a new pseudo-terminal as its controlling terminal (its own session) and
// waits until it is killed, after running `program` (its exec, when refused, leaves it waiting
// as it is); the test keeps the master side, in raw mode, to read what reaches the terminal.
// Killed and reaped when the value goes.
class PtyProcess {
 public:
  // A program run on the terminal (in its usual line mode) with its arguments, in an environment of
  // its own, as another user where one is given (which needs root), its standard output and error
  // in files where named (otherwise on the terminal).
  struct Program {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    std::filesystem::path standardOutput;
    std::filesystem::path standardError;
    std::filesystem::path workingDirectory = "/";
  };

  explicit PtyProcess(std::string program = {});
  explicit PtyProcess(const Program& program);
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // False when no pseudo-terminal could be made.
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Everything that reached the terminal within the wait: it ends once nothing more came for
  // `quiet` after the first byte.
  std::string read(std::chrono::milliseconds wait,
                   std::chrono::milliseconds quiet = std::chrono::milliseconds(200));
  // Stops the terminal's output as Ctrl-S does (or lets it go on again).
  void stopOutput(bool stopped);
  // Types the text on the terminal, as a user at its keyboard ("\x03" is Ctrl-C).
  void type(std::string_view text);
  // The program's wait status once it has ended, nothing after the timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  // Opens the pseudo-terminal and starts the child, which calls `run` with the terminal's
  // descriptor once the terminal is its own (and waits when it returns).
  void start(const std::function<void(int terminal)>& run);

  int master_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace testing_support
