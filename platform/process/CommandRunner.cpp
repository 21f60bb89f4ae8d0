#include "platform/process/CommandRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/io/UniqueFd.h"

extern char** environ;

namespace platform {
namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::optional<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::vector<std::string> buildEnvironment(const CommandOptions& options) {
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::string name = nameOf(text);
    const bool removed =
        std::find(options.removedEnvironment.begin(), options.removedEnvironment.end(), name) !=
        options.removedEnvironment.end();
    const bool replaced =
        std::any_of(options.addedEnvironment.begin(), options.addedEnvironment.end(),
                    [&](const std::string& added) { return nameOf(added) == name; });
    if (!removed && !replaced) result.push_back(text);
  }
  result.insert(result.end(), options.addedEnvironment.begin(), options.addedEnvironment.end());
  return result;
}

std::vector<char*> pointersOf(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void execChild(const char* program, char** argv, char** envp, int in, int out, int err,
                            const std::vector<std::pair<int, int>>& extra, int report,
                            const CommandOptions& options) {
  ::setpgid(0, 0);
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) _exit(127);
  // Move extra pipes out of the way first, then onto their wanted numbers.
  int scratch = 1000;
  std::array<int, 16> moved{};
  size_t count = std::min(extra.size(), moved.size());
  for (size_t i = 0; i < count; ++i) {
    moved[i] = ::fcntl(extra[i].second, F_DUPFD_CLOEXEC, scratch++);
    if (moved[i] < 0) _exit(127);
  }
  for (size_t i = 0; i < count; ++i)
    if (::dup2(moved[i], extra[i].first) < 0) _exit(127);
  if (options.umask) ::umask(*options.umask);
  if (options.workingDirectory && ::chdir(options.workingDirectory->c_str()) != 0) {
    int error = errno;
    (void)!::write(report, &error, sizeof error);
    _exit(127);
  }
  ::execve(program, argv, envp);
  int error = errno;
  (void)!::write(report, &error, sizeof error);
  _exit(127);
}

}  // namespace

std::optional<std::filesystem::path> findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return std::filesystem::path(name);
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::filesystem::path candidate =
        std::filesystem::path(
            folders.substr(start, end - start).empty() ? "." : folders.substr(start, end - start)) /
        name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

std::expected<CommandResult, std::string> runCommand(const std::vector<std::string>& arguments,
                                                     const CommandOptions& options) {
  if (arguments.empty()) return std::unexpected("no program given");
  const auto program = findProgram(arguments.front());
  if (!program) return std::unexpected("program not found: " + arguments.front());

  auto input = makePipe(), output = makePipe(), errors = makePipe(), report = makePipe();
  if (!input || !output || !errors || !report) return std::unexpected("cannot create pipes");
  std::vector<std::pair<int, Pipe>> extraPipes;
  for (const auto& [fd, data] : options.extraInputs) {
    auto pipe = makePipe();
    if (!pipe || fd < 3) return std::unexpected("cannot create an input descriptor");
    extraPipes.emplace_back(fd, std::move(*pipe));
  }
  std::vector<std::pair<int, int>> extraForChild;
  for (auto& [fd, pipe] : extraPipes) extraForChild.emplace_back(fd, pipe.read.get());

  std::vector<std::string> argv(arguments), envp = buildEnvironment(options);
  auto argvPointers = pointersOf(argv), envPointers = pointersOf(envp);
  const std::string programPath = program->string();

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork failed: ") + std::strerror(errno));
  if (pid == 0)
    execChild(programPath.c_str(), argvPointers.data(), envPointers.data(), input->read.get(),
              output->write.get(), errors->write.get(), extraForChild, report->write.get(),
              options);

  input->read.reset();
  output->write.reset();
  errors->write.reset();
  report->write.reset();
  for (auto& [fd, pipe] : extraPipes) pipe.read.reset();

  int execError = 0;
  const bool startFailed = ::read(report->read.get(), &execError, sizeof execError) ==
                           static_cast<ssize_t>(sizeof execError);

  // Writers: standard input and the extra inputs. Readers: standard output and error.
  struct Writer {
    UniqueFd fd;
    const std::string* data;
    size_t done = 0;
  };
  std::vector<Writer> writers;
  writers.push_back({std::move(input->write), &options.standardInput});
  size_t index = 0;
  for (const auto& [fd, data] : options.extraInputs)
    writers.push_back({std::move(extraPipes[index++].second.write), &data});
  for (auto& writer : writers) {
    setNonBlocking(writer.fd.get());
    if (writer.data->empty() || startFailed) writer.fd.reset();
  }
  setNonBlocking(output->read.get());
  setNonBlocking(errors->read.get());

  CommandResult result;
  struct Reader {
    UniqueFd* fd;
    std::string* sink;
  };
  std::array<Reader, 2> readers{
      {{&output->read, &result.standardOutput}, {&errors->read, &result.standardError}}};
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  std::array<char, 65536> buffer;
  while (true) {
    std::vector<pollfd> fds;
    for (auto& reader : readers)
      if (reader.fd->get() >= 0) fds.push_back({reader.fd->get(), POLLIN, 0});
    for (auto& writer : writers)
      if (writer.fd.get() >= 0) fds.push_back({writer.fd.get(), POLLOUT, 0});
    if (fds.empty()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    for (auto& reader : readers) {
      if (reader.fd->get() < 0) continue;
      const ssize_t got = ::read(reader.fd->get(), buffer.data(), buffer.size());
      if (got > 0)
        reader.sink->append(buffer.data(), static_cast<size_t>(got));
      else if (got == 0 || (errno != EAGAIN && errno != EINTR))
        reader.fd->reset();
    }
    for (auto& writer : writers) {
      if (writer.fd.get() < 0) continue;
      const ssize_t put = ::write(writer.fd.get(), writer.data->data() + writer.done,
                                  writer.data->size() - writer.done);
      if (put > 0) writer.done += static_cast<size_t>(put);
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || writer.done == writer.data->size())
        writer.fd.reset();
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (startFailed)
    return std::unexpected("cannot start " + programPath + ": " + std::strerror(execError));
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.terminatingSignal = WTERMSIG(status);
  return result;
}

}  // namespace platform
