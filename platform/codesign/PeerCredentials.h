#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>

#include "platform/codesign/CodeSignError.h"
#include "platform/io/UniqueFd.h"

namespace platform {

// Who is at the other end of a local connection, as the kernel recorded it when the connection
// was made. It stands in for the audit token of a connection.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;  // effective ids at connect time
  gid_t gid = 0;
  // A handle on the peer process itself, so that a pid reused after the peer died is noticed.
  // Absent where the kernel cannot give one.
  std::shared_ptr<UniqueFd> pidfd;

  // Whether the process the credentials name still runs (so its pid names nobody else). Without
  // a handle, only that some process holds the pid.
  bool stillRunning() const;

  // "pid 42, uid 0, gid 0"
  std::string text() const;

  // The credentials of the peer of a connected local socket.
  static std::expected<PeerCredentials, CodeSignError> fromSocket(int socketFd);
};

}  // namespace platform
