#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/io/UniqueFd.h"
#include "platform/process/ProcStat.h"

namespace platform {

// One process, held by a pidfd: a signal sent through it reaches that process or nobody, never
// another one that was given the same pid after it ended.
class ProcessHandle {
 public:
  // Takes hold of the process that has the pid now; ESRCH when there is none.
  static std::expected<ProcessHandle, std::error_code> open(pid_t pid);
  // Takes a pidfd someone else made (the kernel, with an event) for the process of `pid`.
  static ProcessHandle adopt(UniqueFd pidfd, pid_t pid) { return {std::move(pidfd), pid}; }

  pid_t pid() const { return pid_; }
  // Signal 0 only checks that the process still exists; ESRCH once it has ended.
  std::expected<void, std::error_code> signal(int number) const;
  // Whether it has not ended (a zombie has): while it runs its pid is its own, so what was read
  // of /proc/<pid> before this says yes was read of it.
  bool running() const;
  // Whether it still holds its pid: true while it runs and while it has ended but is not yet
  // reaped (a zombie), so that its pid cannot have been given to another process; nothing where
  // the kernel cannot tell (before Linux 6.13).
  std::optional<bool> holdsPid() const;
  // Its parent's pid now, asked of the pidfd (Linux 6.13 on): 0 for a parent outside this pid
  // namespace, nothing where the kernel cannot tell or the process has been reaped.
  std::optional<pid_t> parentPid() const;
  // A /proc entry of the process, or nothing when it ended before the read was done (the text
  // may then be of another process given its pid).
  std::optional<std::string> readProcEntry(std::string_view entry) const;
  // Its real and effective user and group ids, asked of the pidfd itself (Linux 6.13 on), so
  // they are this process's whatever has its pid; nothing where the kernel cannot tell them or
  // the process has been reaped. The flags of its status (no new privileges) are not among them.
  std::optional<ProcStatus> ids() const;
  // Its parent's pid and its ids in one question to the pidfd, as parentPid() and ids() would
  // tell them (the ids nothing where the kernel does not give them); nothing at all where the
  // kernel cannot tell or the process has been reaped.
  struct ParentAndIds {
    pid_t parent = 0;
    std::optional<ProcStatus> ids;
  };
  std::optional<ParentAndIds> parentAndIds() const;

 private:
  ProcessHandle(UniqueFd fd, pid_t pid) : fd_(std::move(fd)), pid_(pid) {}

  UniqueFd fd_;
  pid_t pid_ = 0;
};

}  // namespace platform
