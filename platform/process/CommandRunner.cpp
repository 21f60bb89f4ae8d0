#include "platform/process/CommandRunner.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/io/UniqueFd.h"
#include "platform/io/Utf8Boundary.h"
#include "platform/process/InheritedDescriptors.h"
#include "platform/process/ProgramGroup.h"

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
  std::vector<std::string> added = options.addedEnvironment;
  if (options.runAs) {
    // The user's own account, as a login would set it; never the caller's home.
    std::erase_if(added, [&](const std::string& entry) {
      const auto name = nameOf(entry);
      return name == "HOME" || name == "USER" || name == "LOGNAME";
    });
    added.push_back("HOME=" + options.runAs->home.string());
    added.push_back("USER=" + options.runAs->name);
    added.push_back("LOGNAME=" + options.runAs->name);
  }
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::string name = nameOf(text);
    const bool removed =
        std::find(options.removedEnvironment.begin(), options.removedEnvironment.end(), name) !=
        options.removedEnvironment.end();
    const bool replaced = std::any_of(added.begin(), added.end(), [&](const std::string& entry) {
      return nameOf(entry) == name;
    });
    if (!removed && !replaced) result.push_back(text);
  }
  result.insert(result.end(), added.begin(), added.end());
  return result;
}

std::vector<char*> pointersOf(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// What the child reports through the close-on-exec pipe when it cannot start the program.
enum class StartStage : int { WorkingDirectory, Group, Credentials, Exec };
struct StartFailure {
  StartStage stage;
  int error;
};

[[noreturn]] void reportAndExit(int report, StartStage stage) {
  const StartFailure failure{stage, errno};
  (void)!::write(report, &failure, sizeof failure);
  _exit(127);
}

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
  // Move extra pipes and the report pipe out of the way first, then the extra pipes onto their
  // wanted numbers, which the report pipe may have had.
  int scratch = 1000;
  report = ::fcntl(report, F_DUPFD_CLOEXEC, scratch++);
  if (report < 0) _exit(127);
  std::array<int, 16> moved{};
  size_t count = std::min(extra.size(), moved.size());
  for (size_t i = 0; i < count; ++i) {
    moved[i] = ::fcntl(extra[i].second, F_DUPFD_CLOEXEC, scratch++);
    if (moved[i] < 0) _exit(127);
  }
  // The extra pipes and the report pipe, which closes at the exec and so tells it succeeded.
  std::array<int, 17> kept{};
  for (size_t i = 0; i < count; ++i) {
    if (::dup2(moved[i], extra[i].first) < 0) _exit(127);
    kept[i] = extra[i].first;
  }
  kept[count] = report;
  closeInheritedDescriptors(std::span(kept.data(), count + 1));
  if (!dropProgramGroup()) reportAndExit(report, StartStage::Group);
  if (options.runAs) {
    // Groups first, then the group id, then the user id: after setuid nothing else may change.
    const auto& user = *options.runAs;
    const bool switching = ::geteuid() == 0 || ::getuid() != user.uid;
    if (switching && (::setgroups(user.groups.size(), user.groups.data()) != 0 ||
                      ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0))
      reportAndExit(report, StartStage::Credentials);
    if (user.uid != 0 && (::geteuid() == 0 || ::getuid() == 0)) {
      errno = EPERM;
      reportAndExit(report, StartStage::Credentials);
    }
  }
  if (options.umask) ::umask(*options.umask);
  if (options.workingDirectory && ::chdir(options.workingDirectory->c_str()) != 0)
    reportAndExit(report, StartStage::WorkingDirectory);
  ::execve(program, argv, envp);
  reportAndExit(report, StartStage::Exec);
}

std::string startFailureText(const StartFailure& failure, const std::string& program,
                             const CommandOptions& options) {
  const std::string reason = std::strerror(failure.error);
  switch (failure.stage) {
    case StartStage::WorkingDirectory:
      return "cannot enter " + options.workingDirectory->string() + ": " + reason;
    case StartStage::Group:
      return "cannot give up the program's group: " + reason;
    case StartStage::Credentials:
      return "cannot switch to uid " + std::to_string(options.runAs->uid) + ": " + reason;
    case StartStage::Exec:
      break;
  }
  return "cannot start " + program + ": " + reason;
}

// A write to a pipe whose reader has gone raises SIGPIPE, which would end the whole process; the
// signal is blocked on this thread around the write and a pending one is taken back, so the
// write just fails with EPIPE.
ssize_t writeWithoutSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipeSignal, previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  const ssize_t put = ::write(fd, data, size);
  const int writeError = errno;
  if (put < 0 && writeError == EPIPE && !alreadyPending) {
    const timespec noWait{0, 0};
    while (::sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = writeError;
  return put;
}

// True once the child has ended; it stays unreaped (WNOWAIT), so its pid and process group id
// cannot be reused while the group may still be signalled.
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// One output stream as it is read: kept up to the limit, then only counted.
struct OutputSink {
  std::string* text;
  std::size_t* dropped;
  std::size_t limit;

  void take(const char* data, std::size_t size) const {
    if (*dropped == 0 && text->size() + size <= limit) {
      text->append(data, size);
      return;
    }
    if (*dropped == 0) {
      // The first byte beyond the limit: what is kept ends before any character it cuts.
      const std::size_t room = limit - text->size();
      text->append(data, room);
      size -= room;
      const std::size_t kept = lengthWithoutCutSequence(*text);
      *dropped += text->size() - kept;
      text->resize(kept);
    }
    *dropped += size;
  }
};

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
              options.standardOutputDescriptor.value_or(output->write.get()), errors->write.get(),
              extraForChild, report->write.get(), options);

  input->read.reset();
  output->write.reset();
  // Nothing is read where the output goes to the caller's descriptor.
  if (options.standardOutputDescriptor) output->read.reset();
  errors->write.reset();
  report->write.reset();
  for (auto& [fd, pipe] : extraPipes) pipe.read.reset();

  StartFailure startFailure{};
  const bool startFailed = ::read(report->read.get(), &startFailure, sizeof startFailure) ==
                           static_cast<ssize_t>(sizeof startFailure);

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
    OutputSink sink;
  };
  std::array<Reader, 2> readers{
      {{&output->read,
        {&result.standardOutput, &result.standardOutputDropped, options.outputLimit}},
       {&errors->read,
        {&result.standardError, &result.standardErrorDropped, options.outputLimit}}}};
  // Readable once the child has ended, so the loop also wakes for a child that closed its pipes
  // early; without it (older kernels) the loop looks again every few milliseconds.
  const UniqueFd childEnded(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  constexpr std::chrono::milliseconds kRecheck(10);

  enum class Phase { Running, Terminating };
  Phase phase = Phase::Running;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // Once the command has exited, and only with drainAfterExit: when reading stops.
  std::optional<std::chrono::steady_clock::time_point> drainEnd;
  std::array<char, 65536> buffer;
  while (true) {
    const bool ended = hasEnded(pid);
    if (ended && options.drainAfterExit && !drainEnd)
      drainEnd = std::chrono::steady_clock::now() + *options.drainAfterExit;
    std::vector<pollfd> fds;
    for (auto& reader : readers)
      if (reader.fd->get() >= 0) fds.push_back({reader.fd->get(), POLLIN, 0});
    for (auto& writer : writers) {
      if (ended) writer.fd.reset();
      if (writer.fd.get() >= 0) fds.push_back({writer.fd.get(), POLLOUT, 0});
    }
    const bool pipesOpen = !fds.empty();
    if (ended && !pipesOpen) break;
    if (!ended && childEnded) fds.push_back({childEnded.get(), POLLIN, 0});

    const auto now = std::chrono::steady_clock::now();
    if (drainEnd && now >= *drainEnd && now < deadline) break;
    if (now >= deadline) {
      result.timedOut = true;
      if (phase == Phase::Running && options.terminateGrace && !ended) {
        ::kill(pid, SIGTERM);
        phase = Phase::Terminating;
        deadline = now + *options.terminateGrace;
        continue;
      }
      ::kill(-pid, SIGKILL);
      break;
    }
    auto wait = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                             std::chrono::milliseconds(1),
                         std::chrono::milliseconds(std::chrono::hours(1)));
    if (!ended && !childEnded) wait = std::min(wait, kRecheck);
    if (drainEnd)
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*drainEnd - now) +
                                std::chrono::milliseconds(1));
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) break;
    for (auto& reader : readers) {
      if (reader.fd->get() < 0) continue;
      const ssize_t got = ::read(reader.fd->get(), buffer.data(), buffer.size());
      if (got > 0)
        reader.sink.take(buffer.data(), static_cast<size_t>(got));
      else if (got == 0 || (errno != EAGAIN && errno != EINTR))
        reader.fd->reset();
    }
    for (auto& writer : writers) {
      if (writer.fd.get() < 0) continue;
      const ssize_t put = writeWithoutSigpipe(writer.fd.get(), writer.data->data() + writer.done,
                                              writer.data->size() - writer.done);
      if (put > 0) writer.done += static_cast<size_t>(put);
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || writer.done == writer.data->size())
        writer.fd.reset();
    }
  }

  // A command stopped at its limit takes what it started with it: a terminate request that it
  // obeyed may have left children behind. Unreaped, its group id cannot have been reused.
  if (result.timedOut) ::kill(-pid, SIGKILL);

  int status = 0;
  int waited = -1;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (startFailed) return std::unexpected(startFailureText(startFailure, programPath, options));
  // A command whose end could not be collected (another part of the process reaped it, or
  // children are discarded) has no status: never read that as success.
  if (waited < 0)
    return std::unexpected("Could not collect the end of " + programPath + ": " +
                           std::strerror(errno));
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.terminatingSignal = WTERMSIG(status);
  return result;
}

}  // namespace platform
