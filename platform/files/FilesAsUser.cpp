/*
 * Runs a single piece of file work under another user's ids and brings its result back to the
 * caller. Each public function wraps its system calls in a lambda that returns an Outcome and
 * hands it to runAs, which calls it directly when the effective uid already matches. Otherwise a
 * forked child takes the ids in runInChild, does the work and reports over a socket pair, while
 * the parent waits in receive. Errors therefore come on two levels, checked in this order: runAs
 * could not get an outcome, or the outcome itself carries an errno value.
 */
#include "platform/files/FilesAsUser.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace platform {
namespace {

// What an operation ended with: 0 or an errno value, and a descriptor it opened.
struct Outcome {
  int error = 0;
  int descriptor = -1;
};

// Reads errno, so it has to be called right after the call that failed.
Outcome failed() { return Outcome{errno, -1}; }

std::error_code errorOf(int error) { return std::error_code(error, std::generic_category()); }

// In the child: sends the outcome, the descriptor beside it.
void report(int channel, const Outcome& outcome) {
  // An iovec has no const form; sendmsg only reads through the pointer.
  iovec vector{const_cast<Outcome*>(&outcome), sizeof outcome};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  // A descriptor number means nothing in another process, so the descriptor travels as SCM_RIGHTS
  // data and the kernel gives the parent its own. Without one, no control data is attached.
  if (outcome.descriptor >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts: on 64-bit Linux 20 bytes
    // against 24 for one int.
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &outcome.descriptor, sizeof(int));
  }
  // MSG_NOSIGNAL turns a vanished parent into an EPIPE error instead of a SIGPIPE.
  while (::sendmsg(channel, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// Runs in the child between fork and exit: only async-signal-safe calls. Groups first, then the
// group id, then the user id: after the user id nothing else may change.
[[noreturn]] void runInChild(int channel, const UserCredentials& user,
                             const std::function<Outcome()>& work) {
  // The setres calls replace the real, effective and saved ids together, so no saved root id is
  // left to return to.
  if (::setgroups(user.groups.size(), user.groups.data()) != 0 ||
      ::setresgid(user.gid, user.gid, user.gid) != 0 ||
      ::setresuid(user.uid, user.uid, user.uid) != 0) {
    // A failed change of ids reaches the parent as an ordinary outcome, so callers see its errno
    // as if the work had failed, and the work never runs.
    report(channel, failed());
    ::_exit(1);
  }
  // A descriptor in the sent message stays open after this process exits. _exit skips the exit
  // handlers and stdio buffers copied from the parent.
  report(channel, work());
  ::_exit(0);
}

std::expected<Outcome, std::error_code> receive(int channel) {
  Outcome outcome;
  iovec vector{&outcome, sizeof outcome};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t count = 0;
  while ((count = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  // A child that died before reporting closes its end, which reads as 0 bytes and becomes EIO
  // here.
  if (count != static_cast<ssize_t>(sizeof outcome)) return std::unexpected(errorOf(EIO));
  // The number in the message belongs to the child's table. It is dropped, and only one delivered
  // through SCM_RIGHTS takes its place.
  outcome.descriptor = -1;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header))
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
      std::memcpy(&outcome.descriptor, CMSG_DATA(header), sizeof(int));
  return outcome;
}

// The work's outcome, the work done with the user's rights.
std::expected<Outcome, std::error_code> runAs(const UserCredentials& user,
                                              const std::function<Outcome()>& work) {
  const uid_t self = ::geteuid();
  if (self == user.uid) return work();
  if (self != 0) return std::unexpected(errorOf(EPERM));
  int channel[2];
  // SOCK_SEQPACKET keeps message boundaries, so one recvmsg yields one whole Outcome, and it
  // reports the end once the other side is closed.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0)
    return std::unexpected(errorOf(errno));
  const UniqueFd ours(channel[0]);
  UniqueFd theirs(channel[1]);
  // No handler of this process runs in the child.
  sigset_t all;
  // Signals are blocked before the fork because the child inherits the mask; the parent gets its
  // previous mask back afterwards.
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t child = ::fork();
  if (child == 0) runInChild(theirs.get(), user, work);
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (child < 0) return std::unexpected(errorOf(forkError));
  // The parent's copy of the child's end must go before receive: while it is open, a child that
  // dies silently would leave recvmsg waiting forever.
  theirs.reset();
  auto outcome = receive(ours.get());
  // Reaps the child so that no zombie stays. Its exit status is ignored, since the outcome already
  // says how the work ended.
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return outcome;
}

}  // namespace

std::expected<bool, std::error_code> existsAsUser(const UserCredentials& user,
                                                  const std::filesystem::path& path) {
  // Taken before the fork, so that the child only uses a ready pointer and allocates nothing.
  const char* name = path.c_str();
  auto outcome = runAs(user, [name] {
    struct stat info {};
    return ::fstatat(AT_FDCWD, name, &info, AT_SYMLINK_NOFOLLOW) == 0 ? Outcome{} : failed();
  });
  if (!outcome) return std::unexpected(outcome.error());
  // Only ENOENT counts as absent. Other failures, such as EACCES on a folder the user may not
  // search, are returned as errors rather than as false.
  if (outcome->error == ENOENT) return false;
  if (outcome->error != 0) return std::unexpected(errorOf(outcome->error));
  return true;
}

std::expected<UniqueFd, std::error_code> createNewFileAsUser(const UserCredentials& user,
                                                             const std::filesystem::path& path,
                                                             mode_t mode) {
  const char* name = path.c_str();
  auto outcome = runAs(user, [name, mode] {
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    return fd >= 0 ? Outcome{0, fd} : failed();
  });
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->error != 0) return std::unexpected(errorOf(outcome->error));
  // The outcome can say success while the descriptor was not delivered, for instance when this
  // process is at its limit of open files.
  if (outcome->descriptor < 0) return std::unexpected(errorOf(EIO));
  return UniqueFd(outcome->descriptor);
}

std::expected<void, std::error_code> removeFileAsUser(const UserCredentials& user,
                                                      const std::filesystem::path& path,
                                                      int openFile) {
  // The identity is read from the descriptor in the calling process, before any change of ids.
  // While that descriptor is open its inode number cannot be reused, so equal device and inode
  // mean the same file.
  struct stat opened {};
  if (::fstat(openFile, &opened) != 0) return std::unexpected(errorOf(errno));
  const char* name = path.c_str();
  auto outcome = runAs(user, [name, &opened] {
    struct stat found {};
    if (::fstatat(AT_FDCWD, name, &found, AT_SYMLINK_NOFOLLOW) != 0) return failed();
    // Another file under the name is reported like a missing one, and is left alone.
    if (found.st_dev != opened.st_dev || found.st_ino != opened.st_ino) return Outcome{ENOENT};
    return ::unlink(name) == 0 ? Outcome{} : failed();
  });
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->error != 0) return std::unexpected(errorOf(outcome->error));
  return {};
}

}  // namespace platform
