#pragma once

#include <sys/types.h>

#include <expected>
#include <system_error>

#include "platform/io/UniqueFd.h"

namespace platform {

// One process, held by a pidfd: a signal sent through it reaches that process or nobody, never
// another one that was given the same pid after it ended.
class ProcessHandle {
 public:
  // Takes hold of the process that has the pid now; ESRCH when there is none.
  static std::expected<ProcessHandle, std::error_code> open(pid_t pid);

  pid_t pid() const { return pid_; }
  // Signal 0 only checks that the process still exists; ESRCH once it has ended.
  std::expected<void, std::error_code> signal(int number) const;

 private:
  ProcessHandle(UniqueFd fd, pid_t pid) : fd_(std::move(fd)), pid_(pid) {}

  UniqueFd fd_;
  pid_t pid_ = 0;
};

}  // namespace platform
