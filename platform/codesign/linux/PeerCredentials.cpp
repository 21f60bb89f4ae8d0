#include "platform/codesign/PeerCredentials.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif
#ifndef PID_FS_MAGIC
#define PID_FS_MAGIC 0x50494446
#endif

namespace platform {
namespace {

// The peer's supplementary groups; none where the kernel does not tell them.
std::vector<gid_t> peerGroups(int socketFd) {
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
      groups.resize(length / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE || length <= groups.size() * sizeof(gid_t)) return {};
    groups.resize(length / sizeof(gid_t));
  }
}

bool sameFile(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

CodeSignError peerGone(pid_t pid) {
  return makeCodeSignError(CodeSignError::Code::processGone,
                           fmt::format("Process {} is gone or its pid was reused.", pid));
}

}  // namespace

std::string PeerCredentials::text() const {
  return fmt::format("pid {}, uid {}, gid {}", pid, uid, gid);
}

bool PeerCredentials::stillRunning() const {
  // A process of another user may not be signalled, but it runs.
  if (pidfd)
    return ::syscall(SYS_pidfd_send_signal, pidfd->get(), 0, nullptr, 0) == 0 || errno == EPERM;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// One process, one inode on the handles' own file system; older kernels give every handle the
// same anonymous inode.
bool PeerCredentials::isProcess(const UniqueFd& handle) const {
  if (!pidfd || !handle) return false;
  struct statfs kind {};
  struct stat ours {};
  struct stat theirs {};
  return ::fstatfs(handle.get(), &kind) == 0 && kind.f_type == PID_FS_MAGIC &&
         ::fstat(pidfd->get(), &ours) == 0 && ::fstat(handle.get(), &theirs) == 0 &&
         sameFile(ours, theirs);
}

std::expected<PeerCredentials, CodeSignError> PeerCredentials::fromSocket(int socketFd) {
  struct ucred credentials {};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      credentials.pid <= 0) {
    return std::unexpected(makeCodeSignError(
        CodeSignError::Code::peerUnavailable,
        fmt::format("The peer's credentials could not be read: {}", std::strerror(errno))));
  }
  PeerCredentials peer{credentials.pid, credentials.uid, credentials.gid, peerGroups(socketFd),
                       nullptr};
  int pidfd = -1;
  length = sizeof(pidfd);
  // Where the kernel cannot hand over the peer's own handle, one opened now names whoever holds
  // the pid now; everything later is judged against that process.
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0 || pidfd < 0)
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, peer.pid, 0));
  if (pidfd >= 0) peer.pidfd = std::make_shared<UniqueFd>(pidfd);
  return peer;
}

}  // namespace platform

namespace platform {

// Read by path, so that no descriptor is taken (a service out of descriptors must refuse
// nothing for want of one); a handle that still names a running process afterwards proves that
// what was read was that process's, not a later holder's of the pid.
std::expected<void, CodeSignError> PeerCredentials::checkNamespaces() const {
  for (const char* kind : {"pid", "user"}) {
    struct stat theirs {};
    struct stat ours {};
    if (::stat(fmt::format("/proc/{}/ns/{}", pid, kind).c_str(), &theirs) != 0) {
      if (errno == ENOENT || errno == ESRCH) return std::unexpected(peerGone(pid));
      // Only a root peer of a service that does not run as root hides them, and root may name
      // any process anyway.
      if ((errno == EACCES || errno == EPERM) && uid == 0 && ::geteuid() != 0) continue;
      return std::unexpected(
          makeCodeSignError(CodeSignError::Code::peerUnavailable,
                            fmt::format("The {} namespace of process {} cannot be read: {}", kind,
                                        pid, std::strerror(errno))));
    }
    if (::stat(fmt::format("/proc/self/ns/{}", kind).c_str(), &ours) != 0)
      return std::unexpected(
          makeCodeSignError(CodeSignError::Code::peerUnavailable,
                            fmt::format("This process's {} namespace cannot be read: {}", kind,
                                        std::strerror(errno))));
    if (!sameFile(theirs, ours))
      return std::unexpected(makeCodeSignError(
          CodeSignError::Code::requirementNotMet,
          fmt::format("Process {} runs in another {} namespace than this process.", pid, kind)));
  }
  if (!stillRunning()) return std::unexpected(peerGone(pid));
  return {};
}

}  // namespace platform
