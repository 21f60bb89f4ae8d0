#include "platform/process/ProgramGroup.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

bool dropProgramGroup() {
  gid_t real = 0;
  gid_t effective = 0;
  gid_t saved = 0;
  if (::syscall(SYS_getresgid, &real, &effective, &saved) != 0) return false;
  if (effective == real && saved == real) return true;
  // The system call itself: the child has one thread, and the C library's wrapper would ask
  // every thread of the parent it believes it still has.
  return ::syscall(SYS_setresgid, real, real, real) == 0;
}

}  // namespace platform
