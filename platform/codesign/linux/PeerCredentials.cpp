#include "platform/codesign/PeerCredentials.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace platform {

std::string PeerCredentials::text() const {
  return fmt::format("pid {}, uid {}, gid {}", pid, uid, gid);
}

bool PeerCredentials::stillRunning() const {
  if (pidfd) return ::syscall(SYS_pidfd_send_signal, pidfd->get(), 0, nullptr, 0) == 0;
  return ::kill(pid, 0) == 0 || errno == EPERM;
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
  PeerCredentials peer{credentials.pid, credentials.uid, credentials.gid, nullptr};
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
