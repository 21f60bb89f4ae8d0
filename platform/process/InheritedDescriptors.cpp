#include "platform/process/InheritedDescriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace platform {

void closeInheritedDescriptorsOnExec(std::span<const int> kept) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Kernels before 5.11: each possible descriptor in turn, up to the process's limit.
    rlimit limit{};
    const rlim_t highest =
        ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
            ? std::min<rlim_t>(limit.rlim_cur, 1 << 20)
            : 1 << 16;
    for (int fd = 3; fd < static_cast<int>(highest); ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  for (const int fd : kept) ::fcntl(fd, F_SETFD, 0);
}

}  // namespace platform
