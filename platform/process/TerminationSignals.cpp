#include "platform/process/TerminationSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace platform {
namespace {

// The handler only writes the signal's number into a pipe, which the waiting thread reads.
int pipeEnds[2] = {-1, -1};

void onTerminationSignal(int signal) {
  const int saved = errno;
  const auto number = static_cast<unsigned char>(signal);
  [[maybe_unused]] const auto written = ::write(pipeEnds[1], &number, 1);
  errno = saved;
}

}  // namespace

void catchTerminationSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return;
    ::fcntl(pipeEnds[1], F_SETFL, O_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
  });
}

int waitForTerminationSignal() {
  catchTerminationSignals();
  for (;;) {
    unsigned char number = 0;
    const auto got = ::read(pipeEnds[0], &number, 1);
    if (got == 1) return number;
    if (got < 0 && errno == EINTR) continue;
    // Without the pipe, the signals keep their default action: wait for one to end the process.
    ::pause();
  }
}

}  // namespace platform
