/*
 * Puts its questions about one process to a pidfd, so that a reused pid cannot mix up the answers.
 * Signals and polling use the descriptor directly, while the parent and the ids come from an ioctl
 * whose struct is declared here. The /proc entries can only be reached by number, so readProcEntry
 * reads first and asks running() afterwards; the other order would leave a gap for the pid to
 * change hands.
 */
#include "platform/process/ProcessHandle.h"

#include <linux/types.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process/ProcStat.h"

namespace platform {
namespace {

// The kernel's answer to PIDFD_GET_INFO in its first form (Linux 6.13), which later kernels
// still take (the form is told by the request's size).
struct PidfdInfo {
  __u64 mask;
  __u64 cgroupid;
  __u32 pid;
  __u32 tgid;
  __u32 ppid;
  __u32 ruid;
  __u32 rgid;
  __u32 euid;
  __u32 egid;
  __u32 suid;
  __u32 sgid;
  __u32 fsuid;
  __u32 fsgid;
  __u32 spare0[1];
};
// _IOWR encodes this size in the request number, so adding or losing a field would ask for another
// form of the answer.
static_assert(sizeof(PidfdInfo) == 64);
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);
constexpr __u64 kPidfdInfoCredentials = 1u << 1;

}  // namespace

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
    // A pidfd turns readable when its process ends, so 0 from a poll that does not wait means it
    // still runs. Any error but an interruption counts as ended, which makes readProcEntry discard
    // its text.
    if (ready == 0) return true;
    if (ready > 0 || errno != EINTR) return false;
  }
}

std::optional<bool> ProcessHandle::holdsPid() const {
  // Asked for nothing, the kernel answers as long as the process has not been reaped.
  PidfdInfo info{};
  if (::ioctl(fd_.get(), kPidfdGetInfo, &info) == 0) return true;
  if (errno == ESRCH) return false;
  return std::nullopt;
}

std::optional<pid_t> ProcessHandle::parentPid() const {
  PidfdInfo info{};
  if (::ioctl(fd_.get(), kPidfdGetInfo, &info) != 0) return std::nullopt;
  return static_cast<pid_t>(info.ppid);
}

std::optional<ProcStatus> ProcessHandle::ids() const {
  const auto facts = parentAndIds();
  return facts ? facts->ids : std::nullopt;
}

std::optional<ProcessHandle::ParentAndIds> ProcessHandle::parentAndIds() const {
  PidfdInfo info{};
  info.mask = kPidfdInfoCredentials;
  if (::ioctl(fd_.get(), kPidfdGetInfo, &info) != 0) return std::nullopt;
  ParentAndIds facts{static_cast<pid_t>(info.ppid), std::nullopt};
  // The kernel sets in the mask what it filled in. Without this bit the id fields may still hold
  // their initial zeros, which would read as root.
  if (info.mask & kPidfdInfoCredentials)
    facts.ids = ProcStatus{info.ruid, info.euid, info.rgid, info.egid, false};
  return facts;
}

std::optional<std::string> ProcessHandle::readProcEntry(std::string_view entry) const {
  auto text = platform::readProcEntry(pid_, entry);
  if (!text || !running()) return std::nullopt;
  return text;
}

}  // namespace platform
