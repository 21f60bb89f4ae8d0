/*
 * Starts a program with fork and execve and lets a test talk to it over pipes. The constructor
 * waits until the child has replaced itself or ended, and throws when the exec failed. Output
 * passes through buffered_, from which readLine cuts lines, while errors go to a temporary file
 * that standardError reads. wait stores the exit status in status_, and kill and the destructor
 * look there before they signal the process.
 */
#include "testing/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_support {

ChildProcess::ChildProcess(const std::vector<std::string>& arguments,
                           const std::vector<std::string>& addedEnvironment, int passed) {
  int toChild[2];
  int fromChild[2];
  // Close-on-exec keeps the child from inheriting the parent's pipe ends: holding the write end of
  // its own input, it would never see that input end.
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  char errorTemplate[] = "/tmp/zvchild-XXXXXX";
  const int errorFd = ::mkstemp(errorTemplate);
  errorFile_ = errorTemplate;
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  for (const auto& added : addedEnvironment) environment.push_back(added);
  // The argument and environment arrays are finished before the fork, because the child of a
  // threaded process may not safely allocate memory.
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // The child learns of a failed exec through this pipe, which the exec closes when it works.
  int execError[2];
  if (::pipe2(execError, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // A copy above 3 first, so the dup clears close-on-exec even when `passed` is 3 itself.
  const int passedCopy = passed >= 0 ? ::fcntl(passed, F_DUPFD_CLOEXEC, 10) : -1;
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test that crashes or is killed by its time limit takes its programs with it: a daemon
    // left running would hold its root and answer the next tests. SIGTERM lets it stop as it
    // would on a real system.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before the prctl call, no signal will come; a changed parent process
    // shows that.
    if (::getppid() != parent) ::_exit(127);
    // dup2 onto itself would keep close-on-exec, so that case clears it instead.
    const auto place = [](int fd, int target) {
      return fd == target ? ::fcntl(fd, F_SETFD, 0) : ::dup2(fd, target);
    };
    if (place(toChild[0], 0) < 0 || place(fromChild[1], 1) < 0 || place(errorFd, 2) < 0)
      ::_exit(127);
    // Comes after the other three, as descriptor 3 may itself be a pipe end they still had to
    // copy.
    if (passedCopy >= 0 && ::dup2(passedCopy, 3) < 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    const int error = errno;
    [[maybe_unused]] const auto written = ::write(execError[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(execError[1]);
  int execFailure = 0;
  ssize_t told = -1;
  if (pid_ > 0) do
      told = ::read(execError[0], &execFailure, sizeof execFailure);
    while (told < 0 && errno == EINTR);
  // Nothing read means the pipe closed without an error code in it; a failed exec sends its errno
  // value first.
  const bool started = told == 0;
  ::close(execError[0]);
  if (pid_ > 0 && !started) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  ::close(errorFd);
  if (passedCopy >= 0) ::close(passedCopy);
  input_ = toChild[1];
  output_ = fromChild[0];
  // The destructor does not run for a constructor that throws, so the descriptors and the error
  // file are released here.
  if (!started) {
    ::close(input_);
    ::close(output_);
    ::unlink(errorFile_.c_str());
    throw std::runtime_error("cannot start " + arguments.front());
  }
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    kill(SIGKILL);
    wait();
  }
  if (input_ >= 0) ::close(input_);
  ::close(output_);
  ::unlink(errorFile_.c_str());
}

// Lines come without their newline: after reading "a\nb" this returns "a" and keeps "b" for later.
// Text with no newline at the end of the output stays in the buffer and is not returned.
std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd entry{output_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t count = ::read(output_, chunk, sizeof chunk);
    if (count <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<std::size_t>(count));
  }
}

bool ChildProcess::write(const std::string& text) {
  // A program that already ended gets EPIPE rather than ending the test.
  static const bool ignoringBrokenPipes = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)ignoringBrokenPipes;
  std::size_t written = 0;
  while (written < text.size()) {
    const auto count = ::write(input_, text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    written += static_cast<std::size_t>(count);
  }
  return true;
}

void ChildProcess::closeStandardInput() {
  if (input_ >= 0) ::close(input_);
  // -1 keeps the destructor from closing a number that may have been reused since.
  input_ = -1;
}

void ChildProcess::kill(int signal) {
  // Once reaped, the process id may belong to another program.
  if (!status_) ::kill(pid_, signal);
}

// Asks every 5 ms without blocking, and at least once even with a zero timeout. The result is the
// raw waitpid status, so exit code 1 reads as 256; it is kept, since a process can be reaped only
// once.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

std::string ChildProcess::standardError() const {
  std::ifstream in(errorFile_);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace testing_support
