// Plays the Installer in tests: reads one path a line from standard input, opens it, and writes
// 0 or the open's errno as a line. SIGTERM waits while an open is answered and its result is
// written, so that a test sees the result of the open that got the Installer ended.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>

int main() {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  std::string path;
  while (std::getline(std::cin, path)) {
    sigprocmask(SIG_BLOCK, &term, nullptr);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int result = fd < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
    std::printf("%d\n", result);
    std::fflush(stdout);
    sigprocmask(SIG_UNBLOCK, &term, nullptr);
  }
  return 0;
}
