#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace testing_support {

// A process that holds a new pseudo-terminal as its controlling terminal (its own session) and
// waits until it is killed, after running `program` (its exec, when refused, leaves it waiting
// as it is); the test keeps the master side, in raw mode, to read what reaches the terminal.
// Killed and reaped when the value goes.
class PtyProcess {
 public:
  explicit PtyProcess(std::string program = {});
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

 private:
  int master_ = -1;
  pid_t pid_ = -1;
};

}  // namespace testing_support
