#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/codesign/CodeSignError.h"
#include "platform/io/UniqueFd.h"

namespace platform {

// Who is at the other end of a local connection, as the kernel recorded it when the connection
// was made. It stands in for the audit token of a connection.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;  // effective ids at connect time
  gid_t gid = 0;
  // Its supplementary groups at connect time, where the kernel tells them.
  std::vector<gid_t> groups;
  // A handle on the peer process itself, so that a pid reused after the peer died is noticed.
  // Absent where the kernel cannot give one.
  std::shared_ptr<UniqueFd> pidfd;

  // Whether the process the credentials name still runs (so its pid names nobody else). Without
  // a handle, only that some process holds the pid.
  bool stillRunning() const;

  // Whether a process handle the kernel gave out names this very peer, even after it has ended
  // and its pid has gone to another process. False where the kernel's handles do not tell
  // processes apart (before handles had a file system of their own) or no handle is held.
  bool isProcess(const UniqueFd& handle) const;

  // Whether the peer runs in this process's own pid and user namespaces; fails with the reason
  // when it does not, when it is gone, or when its namespaces cannot be read. The kernel hands
  // a receiver the pid that a sender names in SCM_CREDENTIALS, and lets a sender name another
  // process when it holds CAP_SYS_ADMIN over the user namespace that owns its own pid namespace
  // and sees that process there. A process of our pid namespace is seen only from it and from
  // the namespaces above it, which only our own administrator commands, so nobody else can
  // speak for a peer that passes; outside our user namespace, a peer could also have mounts of
  // its own under the paths that its caller check reads. A peer of this user that runs with this
  // process's set-group-id group hides its namespaces from this process, as this process hides
  // its own from it: its pid namespace is then told from its status, and its group vouches for
  // its user namespace.
  std::expected<void, CodeSignError> checkNamespaces() const;

  // "pid 42, uid 0, gid 0"
  std::string text() const;

  // The credentials of the peer of a connected local socket.
  static std::expected<PeerCredentials, CodeSignError> fromSocket(int socketFd);
};

}  // namespace platform
