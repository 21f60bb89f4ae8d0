#pragma once

// A benchmark's second process: the bench program itself, started again with
// "--runner <mount> <ready fd> [extra ...]", which holds the service's client on the bench's tmpfs
// while the bench times its work from outside it (the client's own process would be exempt). The
// runner writes one byte to the ready descriptor once its client listens, and prints one line
// of what it saw when SIGTERM ends it.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace bench {

struct RunnerProcess {
  pid_t pid = -1;
  int output = -1;

  // Nothing when it did not get ready.
  static std::optional<RunnerProcess> start(const std::string& self, const std::string& mount,
                                            const std::vector<std::string>& extra = {}) {
    int ready[2];
    int output[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(output[1], STDOUT_FILENO);
      const int readyFd = ::dup(ready[1]);  // without close-on-exec
      const auto fd = std::to_string(readyFd);
      std::vector<const char*> argv = {self.c_str(), "--runner", mount.c_str(), fd.c_str()};
      for (const auto& argument : extra) argv.push_back(argument.c_str());
      argv.push_back(nullptr);
      ::execv(self.c_str(), const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::close(ready[1]);
    ::close(output[1]);
    char byte = 0;
    const bool started = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!started) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return std::nullopt;
    }
    return RunnerProcess{pid, output[0]};
  }

  // Ends it and returns its line.
  std::string stop() const {
    ::kill(pid, SIGTERM);
    std::string text;
    char buffer[256];
    ssize_t count = 0;
    while ((count = ::read(output, buffer, sizeof buffer)) > 0) text.append(buffer, count);
    ::close(output);
    ::waitpid(pid, nullptr, 0);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
};

}  // namespace bench
