/*
 * Raises the calling thread's priority, either on request with the error reported or once per
 * thread with the outcome ignored.
 */
#include "platform/process/ThreadPriority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::expected<void, std::string> runCurrentThreadAtUserInteractivePriority() {
  // PRIO_PROCESS with a thread id names that one thread.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kUserInteractiveNiceness) != 0)
    return std::unexpected(std::strerror(errno));
  return {};
}

void keepCurrentThreadAtUserInteractivePriority() {
  // Initialised once per thread; the comma drops the result, so a refused request is not repeated.
  thread_local const bool asked = (runCurrentThreadAtUserInteractivePriority(), true);
  (void)asked;
}

}  // namespace platform
