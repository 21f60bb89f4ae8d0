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

#include "platform/codesign/linux/ProcText.h"
#include "platform/process/ProcStat.h"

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

namespace {

// A peer of this user that runs with this process's set-group-id group, which only a set-group-id
// exec gives: it hides its namespaces from this process as this process hides its own from it.
bool sharesThisProcessesGroup(const PeerCredentials& peer) {
  return peer.uid == ::geteuid() && ::getegid() != ::getgid() && peer.gid == ::getegid();
}

// The namespaces of such a peer, from what it does not hide. Its pid lies as deep below the
// /proc read as this process's own only in this process's pid namespace: a peer this process
// sees at all runs there or in a namespace below it. Its user namespace is this process's,
// since its group is given only where the group is mapped, and a user may map no ids but their
// own in a namespace they make.
std::expected<void, CodeSignError> checkGroupSharingPeer(const PeerCredentials& peer) {
  const auto theirs = readProcEntry(peer.pid, "status");
  const auto ours = readProcEntry(::getpid(), "status");
  const auto theirDepth = theirs ? proc_text::parsePidNamespaceDepth(*theirs) : std::nullopt;
  const auto ourDepth = ours ? proc_text::parsePidNamespaceDepth(*ours) : std::nullopt;
  if (!theirs) return std::unexpected(peerGone(peer.pid));
  if (!theirDepth || !ourDepth)
    return std::unexpected(makeCodeSignError(
        CodeSignError::Code::peerUnavailable,
        fmt::format("The pid namespace of process {} cannot be told from its status.", peer.pid)));
  if (*theirDepth != *ourDepth)
    return std::unexpected(makeCodeSignError(
        CodeSignError::Code::requirementNotMet,
        fmt::format("Process {} runs in another pid namespace than this process.", peer.pid)));
  if (!peer.stillRunning()) return std::unexpected(peerGone(peer.pid));
  return {};
}

}  // namespace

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
      if ((errno == EACCES || errno == EPERM) && sharesThisProcessesGroup(*this))
        return checkGroupSharingPeer(*this);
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
