#include "agentctl/frame/TerminalPrompt.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace zv::agentctl {
namespace {

std::atomic<bool> interrupted{false};

void noteInterrupt(int) { interrupted = true; }

// While a question waits: Ctrl-C interrupts the read instead of ending the process, so the
// terminal's echo is restored and the cancellation reported.
class InterruptCatcher {
 public:
  InterruptCatcher() {
    interrupted = false;
    struct sigaction action {};
    action.sa_handler = noteInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the read returns with EINTR
    sigaction(SIGINT, &action, &previous_);
  }
  ~InterruptCatcher() { sigaction(SIGINT, &previous_, nullptr); }
  InterruptCatcher(const InterruptCatcher&) = delete;
  InterruptCatcher& operator=(const InterruptCatcher&) = delete;

 private:
  struct sigaction previous_ {};
};

class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    changed_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (changed_) tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool changed_ = false;
};

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const auto written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

std::optional<TerminalPrompt> TerminalPrompt::open() {
  platform::UniqueFd terminal(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!terminal) return std::nullopt;
  return TerminalPrompt(std::move(terminal));
}

void TerminalPrompt::say(std::string_view line) const {
  writeAll(terminal_.get(), line);
  writeAll(terminal_.get(), "\n");
}

std::optional<std::string> TerminalPrompt::ask(std::string_view question, bool echo) const {
  InterruptCatcher catcher;
  std::optional<EchoOff> quiet;
  if (!echo) quiet.emplace(terminal_.get());
  writeAll(terminal_.get(), question);
  std::string answer;
  answer.reserve(512);  // a password is not copied around as it grows
  for (;;) {
    char byte = 0;
    const auto got = ::read(terminal_.get(), &byte, 1);
    if (got < 0 && errno == EINTR && !interrupted) continue;
    // Ctrl-C and Ctrl-D arrive as bytes on a terminal that is not in its line mode.
    if (got <= 0 || interrupted || byte == '\x03' || byte == '\x04') {
      answer.assign(answer.size(), '\0');
      if (!echo) writeAll(terminal_.get(), "\n");
      return std::nullopt;
    }
    if (byte == '\n') break;
    answer.push_back(byte);
  }
  // The line end typed without echo was not shown.
  if (!echo) writeAll(terminal_.get(), "\n");
  if (!answer.empty() && answer.back() == '\r') answer.pop_back();
  return answer;
}

}  // namespace zv::agentctl
