#include "platform/process/DetachedProgram.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/io/UniqueFd.h"
#include "platform/process/InheritedDescriptors.h"
#include "platform/process/ProgramGroup.h"

namespace platform {
namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

[[noreturn]] void reportAndExit(int reportFd) {
  const int error = errno;
  [[maybe_unused]] auto written = ::write(reportFd, &error, sizeof error);
  ::_exit(127);
}

// In the child: only async-signal-safe calls until the exec.
[[noreturn]] void becomeProgram(int programFd, int reportFd, char* const* argv) {
  ::setsid();
  if (!dropProgramGroup()) reportAndExit(reportFd);
  // A script is read by its interpreter through /proc/self/fd, so the descriptor stays open
  // across the exec (the report pipe closes with it, which tells the parent it ran). Nothing
  // else of the parent's is held from here on, the exec's own start included.
  const int program = ::fcntl(programFd, F_DUPFD, 3);
  if (program < 0) reportAndExit(reportFd);
  const int kept[] = {program, reportFd};
  closeInheritedDescriptors(kept);
  const int nothing = ::open("/dev/null", O_RDWR);
  if (nothing >= 0) {
    ::dup2(nothing, STDIN_FILENO);
    ::dup2(nothing, STDOUT_FILENO);
    ::dup2(nothing, STDERR_FILENO);
    if (nothing > STDERR_FILENO) ::close(nothing);
  }
  ::fexecve(program, argv, ::environ);
  reportAndExit(reportFd);
}

}  // namespace

std::expected<pid_t, std::error_code> startDetachedProgram(
    int programFd, const std::string& name, const std::vector<std::string>& arguments) {
  std::vector<std::string> all{name};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(lastError());
  UniqueFd reader(report[0]);
  UniqueFd writer(report[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(lastError());
  if (pid == 0) becomeProgram(programFd, writer.get(), argv.data());
  writer.reset();
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  int error = 0;
  ssize_t count = 0;
  while ((count = ::read(reader.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (count == static_cast<ssize_t>(sizeof error))
    return std::unexpected(std::error_code(error, std::generic_category()));
  return pid;
}

}  // namespace platform
