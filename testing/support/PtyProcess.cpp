#include "testing/support/PtyProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "platform/process/ProcStat.h"

namespace testing_support {

PtyProcess::PtyProcess(std::string program) {
  start([&](int) {
    if (program.empty()) return;
    char* const argv[] = {program.data(), nullptr};
    ::execv(program.c_str(), argv);
  });
}

PtyProcess::PtyProcess(const Program& program) {
  // Opened here, so the child keeps them whatever user it becomes.
  const auto openOutput = [](const std::filesystem::path& file) {
    return file.empty() ? -1 : ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  };
  const int output = openOutput(program.standardOutput);
  const int error = openOutput(program.standardError);
  std::vector<std::string> arguments = program.arguments;
  std::vector<std::string> environment = program.environment;
  start([&](int terminal) {
    // A program reads the terminal as a user's shell leaves it: by lines, with echo and the
    // keys that interrupt (Ctrl-C) and end the input (Ctrl-D).
    termios cooked{};
    if (::tcgetattr(terminal, &cooked) == 0) {
      cooked.c_lflag |= ICANON | ISIG | ECHO | ECHOE | ECHOK | IEXTEN;
      cooked.c_iflag |= ICRNL;
      ::tcsetattr(terminal, TCSANOW, &cooked);
    }
    ::dup2(terminal, STDIN_FILENO);
    ::dup2(output >= 0 ? output : terminal, STDOUT_FILENO);
    ::dup2(error >= 0 ? error : terminal, STDERR_FILENO);
    if (::chdir(program.workingDirectory.c_str()) != 0) ::_exit(126);
    if (program.gid && (::setgroups(0, nullptr) != 0 || ::setgid(*program.gid) != 0)) ::_exit(126);
    if (program.uid && ::setuid(*program.uid) != 0) ::_exit(126);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    ::execve(argv.front(), argv.data(), envp.data());
    ::_exit(127);
  });
  if (output >= 0) ::close(output);
  if (error >= 0) ::close(error);
}

void PtyProcess::start(const std::function<void(int terminal)>& run) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
  const char* name = ::ptsname(master_);
  if (!name) return;
  const std::string slaveName = name;
  // The master in raw mode: what the terminal gets is read byte for byte.
  termios settings{};
  if (::tcgetattr(master_, &settings) == 0) {
    ::cfmakeraw(&settings);
    ::tcsetattr(master_, TCSANOW, &settings);
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setsid();
    const int slave = ::open(slaveName.c_str(), O_RDWR);
    if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(1);
    // Output as written, flow control on: Ctrl-S from the master stops it.
    termios own{};
    if (::tcgetattr(slave, &own) == 0) {
      own.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      own.c_iflag |= IXON;
      ::tcsetattr(slave, TCSANOW, &own);
    }
    run(slave);
    for (;;) ::pause();
  }
  // Ready once the kernel shows the terminal as the child's (a program run is on its way then).
  for (int i = 0; i < 500 && pid_ > 0; ++i) {
    const auto entry = platform::readProcEntry(pid_, "stat");
    const auto stat = entry ? platform::parseProcStat(*entry) : std::nullopt;
    if (stat && stat->ttyNr != 0) return;
    if (wait(std::chrono::milliseconds(0))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void PtyProcess::type(std::string_view text) { (void)!::write(master_, text.data(), text.size()); }

std::optional<int> PtyProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_ && pid_ > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

PtyProcess::~PtyProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
}

std::string PtyProcess::read(std::chrono::milliseconds wait, std::chrono::milliseconds quiet) {
  std::string text;
  auto timeout = wait;
  for (;;) {
    pollfd ready{master_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) break;
    char buffer[4096];
    const auto count = ::read(master_, buffer, sizeof buffer);
    if (count <= 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
    timeout = quiet;
  }
  return text;
}

void PtyProcess::stopOutput(bool stopped) {
  // The terminal's stop and start characters, as typed.
  const char control = stopped ? '\x13' : '\x11';
  (void)!::write(master_, &control, 1);
}

}  // namespace testing_support
