#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A program started in the background for a two-process test, with its standard input and
// output on pipes and its standard error in a file. Killed when the value goes. A descriptor
// given as `passed` is the child's descriptor 3.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& arguments,
               const std::vector<std::string>& addedEnvironment = {}, int passed = -1);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of standard output, or nothing at its end or after the timeout. The default
  // waits for a line that is expected: as long as a loaded machine may take to start a program.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::minutes(2));
  // Writes the text to its standard input; false when it could not take it all.
  bool write(const std::string& text);
  void closeStandardInput();
  void kill(int signal);
  // The wait status once the program ended, or nothing after the timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::minutes(2));
  std::string standardError() const;

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string errorFile_;
  std::string buffered_;
  std::optional<int> status_;
};

}  // namespace testing_support
