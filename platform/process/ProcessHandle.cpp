#include "platform/process/ProcessHandle.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process/ProcStat.h"

namespace platform {

std::expected<ProcessHandle, std::error_code> ProcessHandle::open(pid_t pid) {
  if (pid <= 0) return std::unexpected(std::error_code(ESRCH, std::generic_category()));
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) return std::unexpected(std::error_code(errno, std::generic_category()));
  return ProcessHandle(std::move(fd), pid);
}

std::expected<void, std::error_code> ProcessHandle::signal(int number) const {
  if (::syscall(SYS_pidfd_send_signal, fd_.get(), number, nullptr, 0) != 0)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

bool ProcessHandle::running() const {
  pollfd ended{fd_.get(), POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&ended, 1, 0);
    if (ready == 0) return true;
    if (ready > 0 || errno != EINTR) return false;
  }
}

std::optional<std::string> ProcessHandle::readProcEntry(std::string_view entry) const {
  auto text = platform::readProcEntry(pid_, entry);
  if (!text || !running()) return std::nullopt;
  return text;
}

}  // namespace platform
