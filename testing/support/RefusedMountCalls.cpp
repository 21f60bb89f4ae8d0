/*
 * Runs a function in a forked child behind a seccomp filter and brings its string back through a
 * pipe. An installed filter cannot be taken off again, which is why a child carries it and not the
 * caller. The parent reads to the end of the pipe, reaps the child, and learns from the first byte
 * whether the filter could be set.
 */
#include "testing/support/RefusedMountCalls.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <iterator>

namespace testing_support {
namespace {

// Makes this thread and its children refuse listmount and statmount. False where it cannot.
bool refuseMountCalls() {
#if defined(__x86_64__)
  constexpr unsigned kStatMount = 457;
  constexpr unsigned kListMount = 458;
  // Jump offsets count instructions to skip. A foreign architecture falls into the first ALLOW, as
  // its call numbers differ. 457 skips two and 458 skips one, both landing on the EPERM return;
  // other numbers reach the second ALLOW.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kStatMount, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kListMount, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // Without no_new_privs the kernel lets only a thread with CAP_SYS_ADMIN install a filter, so it
  // is set first.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  return false;
#endif
}

}  // namespace

std::optional<std::string> withMountCallsRefused(const std::function<std::string()>& course) {
  int report[2];
  if (::pipe(report) != 0) return "no pipe for the child's report";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    // The first byte says whether the course ran.
    const std::string text = refuseMountCalls() ? "+" + course() : "-";
    const bool written =
        ::write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(report[1]);
  // Read before waiting: a report larger than the pipe's buffer would otherwise block the child in
  // write and the parent in waitpid.
  std::string text;
  char chunk[4096];
  for (ssize_t count; (count = ::read(report[0], chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<std::size_t>(count));
  ::close(report[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0 || text.empty())
    return "the child did not finish";
  // A course that returns an empty string arrives as "+" and one that returns "-" as "+-", so
  // neither is taken for a missing filter.
  if (text == "-") return std::nullopt;
  return text.substr(1);
}

}  // namespace testing_support
