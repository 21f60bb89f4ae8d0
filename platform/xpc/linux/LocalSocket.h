#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/io/UniqueFd.h"
#include "platform/xpc/XpcServiceScope.h"

namespace platform::local_socket {

// The folder of a scope's service sockets: the root's socket folder for system services; for
// the current user's services, the user's runtime folder (UserFolders), or why there is none.
std::expected<std::filesystem::path, std::string> serviceFolder(XpcServiceScope scope);

// Whether a service name may become a socket file name.
bool isValidServiceName(const std::string& name);

// Connects to a named service after checking that its folder belongs to the right owner: root
// for system services (or this process's user inside a relocated test root), this process's
// user for per-user services.
std::expected<UniqueFd, std::string> connectToService(const std::string& name,
                                                      XpcServiceScope scope);

// A bound, listening service socket with the lock that makes it this process's alone.
struct ServiceSocket {
  UniqueFd socket;
  UniqueFd lock;
  std::filesystem::path path;
};

// Why a service socket could not be bound; `servedElsewhere` when another live process holds the
// service's lock.
struct BindFailure {
  std::string description;
  bool servedElsewhere = false;
};

// Takes the service's lock file beside the socket, then removes a stale socket and binds a new
// one, made under a name of its own and renamed into place once it listens. Fails, without
// touching the socket, when another live process holds the lock.
std::expected<ServiceSocket, BindFailure> bindService(const std::string& name,
                                                      XpcServiceScope scope);

// A connected pair of stream sockets (close-on-exec), or of packet sockets for endpoints.
std::expected<std::pair<UniqueFd, UniqueFd>, std::string> makeSocketPair(bool packets);

// Connects through an anonymous endpoint: makes a fresh socket pair, sends one end over the
// endpoint's control socket and keeps the other.
std::expected<UniqueFd, std::string> connectThroughEndpoint(int controlFd);

// Sends bytes with descriptors attached (the descriptors go with the first byte).
// Non-blocking; returns the bytes written, or -1 with errno.
ssize_t sendWithDescriptors(int fd, const std::uint8_t* data, std::size_t size,
                            std::span<const UniqueFd> descriptors);

// Who wrote the bytes of one read, as the kernel names the writer.
struct Sender {
  ucred credentials{};
  // A handle on the writing process itself, where the kernel hands one over: unlike the pid, it
  // still names that process once it has ended and its pid has gone to another.
  UniqueFd process;
};

// Receives bytes and any descriptors that came with them (close-on-exec). Non-blocking;
// returns the bytes read, 0 at end of stream, or -1 with errno (EPROTO when descriptors were
// lost because too many were sent at once). On a socket that asks for its senders, `sender`
// receives who wrote the bytes: the kernel never hands out the bytes of two writers in one read,
// and bytes written before the socket asked arrive with pid 0.
ssize_t receiveWithDescriptors(int fd, std::uint8_t* data, std::size_t size,
                               std::deque<UniqueFd>& descriptors,
                               std::optional<Sender>* sender = nullptr);

// Asks the kernel to name the writer of every byte received on the socket (SO_PASSCRED), with a
// handle on it where the kernel can give one (SO_PASSPIDFD); the sockets a listening socket
// accepts inherit both.
bool passCredentials(int fd);

bool setNonBlocking(int fd);

}  // namespace platform::local_socket
