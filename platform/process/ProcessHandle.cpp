#include "platform/process/ProcessHandle.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace platform
