#include "testing/support/PtyProcess.h"

#include <fcntl.h>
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
    if (!program.empty()) {
      char* const argv[] = {program.data(), nullptr};
      ::execv(program.c_str(), argv);
    }
    for (;;) ::pause();
  }
  // Ready once the kernel shows the terminal as the child's (a program run is on its way then).
  for (int i = 0; i < 500 && pid_ > 0; ++i) {
    const auto entry = platform::readProcEntry(pid_, "stat");
    const auto stat = entry ? platform::parseProcStat(*entry) : std::nullopt;
    if (stat && stat->ttyNr != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

PtyProcess::~PtyProcess() {
  if (pid_ > 0) {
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
