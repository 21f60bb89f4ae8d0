#include "platform/xpc/linux/LocalSocket.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files/UserFolders.h"
#include "platform/root/SystemRoot.h"
#include "platform/xpc/XpcMessage.h"

namespace platform::local_socket {
namespace {

#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif
#ifndef SCM_PIDFD
#define SCM_PIDFD 0x04
#endif

constexpr std::size_t kControlSize = CMSG_SPACE(sizeof(int) * kXpcMaximumDescriptors) +
                                     CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int));

std::string errorText(std::string_view what, int error = errno) {
  return fmt::format("{}: {}", what, std::strerror(error));
}

bool ownerIsAcceptable(XpcServiceScope scope, uid_t owner) {
  if (scope == XpcServiceScope::user) return owner == ::geteuid();
  return owner == 0 || (SystemRoot::isRelocated() && owner == ::geteuid());
}

// Opens the service folder without following a link, so the checks below hold for the folder
// that the socket is then reached through.
std::expected<UniqueFd, std::string> openServiceFolder(XpcServiceScope scope) {
  const auto found = serviceFolder(scope);
  if (!found) return std::unexpected(found.error());
  const auto& folder = *found;
  UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(errorText(fmt::format("Cannot open {}", folder.string())));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    return std::unexpected(errorText("Cannot inspect the service folder"));
  if (!ownerIsAcceptable(scope, info.st_uid))
    return std::unexpected(
        fmt::format("The service folder {} belongs to uid {}.", folder.string(), info.st_uid));
  if (scope == XpcServiceScope::user && (info.st_mode & 077) != 0)
    return std::unexpected(
        fmt::format("The service folder {} is open to other users.", folder.string()));
  if (scope == XpcServiceScope::system && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(
        fmt::format("The service folder {} is writable by others.", folder.string()));
  return fd;
}

// Reaches a name inside an open folder whatever the folder's path length: a socket address
// holds only about a hundred bytes.
std::expected<sockaddr_un, std::string> addressIn(int folderFd, const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto path = fmt::format("/proc/self/fd/{}/{}", folderFd, name);
  if (path.size() >= sizeof(address.sun_path))
    return std::unexpected(fmt::format("The service name {} is too long.", name));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

std::expected<void, std::string> makeServiceFolder(XpcServiceScope scope) {
  const auto found = serviceFolder(scope);
  if (!found) return std::unexpected(found.error());
  if (scope == XpcServiceScope::user) return UserFolders::makePrivateFolder(*found);
  const auto& folder = *found;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error)
    return std::unexpected(fmt::format("Cannot create {}: {}", folder.string(), error.message()));
  // Root daemons accept every user, so their folder must be reachable by all.
  if (::chmod(folder.c_str(), 0755) != 0)
    return std::unexpected(errorText(fmt::format("Cannot set the mode of {}", folder.string())));
  return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> serviceFolder(XpcServiceScope scope) {
  if (scope == XpcServiceScope::user) return UserFolders::runtimeFolder();
  return SystemRoot::resolve(SystemRoot::kSocketFolder);
}

bool isValidServiceName(const std::string& name) {
  return !name.empty() && name.size() <= 80 && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::expected<UniqueFd, std::string> connectToService(const std::string& name,
                                                      XpcServiceScope scope) {
  if (!isValidServiceName(name))
    return std::unexpected(fmt::format("Invalid service name \"{}\".", name));
  auto folder = openServiceFolder(scope);
  if (!folder) return std::unexpected(folder.error());
  auto address = addressIn(folder->get(), name);
  if (!address) return std::unexpected(address.error());
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::unexpected(errorText("Cannot create a socket"));
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0)
    return std::unexpected(errorText(fmt::format("Cannot connect to {}", name)));
  return socket;
}

std::expected<ServiceSocket, BindFailure> bindService(const std::string& name,
                                                      XpcServiceScope scope) {
  const auto fail = [](std::string description) {
    return std::unexpected(BindFailure{std::move(description)});
  };
  if (!isValidServiceName(name)) return fail(fmt::format("Invalid service name \"{}\".", name));
  const auto folderPath = serviceFolder(scope);
  if (!folderPath) return fail(folderPath.error());
  if (auto made = makeServiceFolder(scope); !made) return fail(made.error());
  auto folder = openServiceFolder(scope);
  if (!folder) return fail(folder.error());
  ServiceSocket result;
  result.path = *folderPath / name;
  const auto lockName = name + ".lock";
  result.lock = UniqueFd(
      ::openat(folder->get(), lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!result.lock) return fail(errorText(fmt::format("Cannot open the lock file of {}", name)));
  if (::flock(result.lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return std::unexpected(BindFailure{
          fmt::format("The service {} is already served by another process.", name), true});
    return fail(errorText(fmt::format("Cannot lock the service {}", name)));
  }
  // The lock is ours, so whatever socket is left there belongs to a process that is gone.
  // The socket is made under a name of its own and renamed into place once it listens: a
  // client that sees the service's name can connect at once, never meeting a bound socket
  // that does not listen yet.
  const auto bindingName = name + "~";
  for (const auto* stale : {name.c_str(), bindingName.c_str()})
    if (::unlinkat(folder->get(), stale, 0) != 0 && errno != ENOENT)
      return fail(errorText(fmt::format("Cannot remove the stale socket of {}", name)));
  auto address = addressIn(folder->get(), bindingName);
  if (!address) return fail(address.error());
  result.socket = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!result.socket) return fail(errorText("Cannot create a socket"));
  if (::bind(result.socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) !=
      0)
    return fail(errorText(fmt::format("Cannot bind {}", name)));
  // Set before the first connection, so that every accepted socket has it from the start.
  if (!passCredentials(result.socket.get()))
    return fail(errorText(fmt::format("Cannot ask for the senders of {}", name)));
  const mode_t mode = scope == XpcServiceScope::user ? 0600 : 0666;
  if (::fchmodat(folder->get(), bindingName.c_str(), mode, 0) != 0)
    return fail(errorText(fmt::format("Cannot set the mode of {}", name)));
  if (::listen(result.socket.get(), SOMAXCONN) != 0)
    return fail(errorText(fmt::format("Cannot listen on {}", name)));
  if (::renameat(folder->get(), bindingName.c_str(), folder->get(), name.c_str()) != 0)
    return fail(errorText(fmt::format("Cannot publish the socket of {}", name)));
  return result;
}

std::expected<std::pair<UniqueFd, UniqueFd>, std::string> makeSocketPair(bool packets) {
  int fds[2];
  const int type = (packets ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC;
  if (::socketpair(AF_UNIX, type, 0, fds) != 0)
    return std::unexpected(errorText("Cannot create a socket pair"));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::expected<UniqueFd, std::string> connectThroughEndpoint(int controlFd) {
  if (controlFd < 0) return std::unexpected(std::string("The endpoint is empty."));
  auto pair = makeSocketPair(false);
  if (!pair) return std::unexpected(pair.error());
  std::vector<UniqueFd> theirs;
  theirs.push_back(std::move(pair->second));
  const std::uint8_t marker = 1;
  if (sendWithDescriptors(controlFd, &marker, 1, theirs) != 1)
    return std::unexpected(errorText("Cannot reach the endpoint's listener"));
  return std::move(pair->first);
}

ssize_t sendWithDescriptors(int fd, const std::uint8_t* data, std::size_t size,
                            std::span<const UniqueFd> descriptors) {
  iovec vector{const_cast<std::uint8_t*>(data), size};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[kControlSize];
  if (!descriptors.empty()) {
    const std::size_t bytes = sizeof(int) * descriptors.size();
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(bytes);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(bytes);
    auto* slots = reinterpret_cast<int*>(CMSG_DATA(header));
    for (std::size_t index = 0; index < descriptors.size(); ++index)
      slots[index] = descriptors[index].get();
  }
  return ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
}

ssize_t receiveWithDescriptors(int fd, std::uint8_t* data, std::size_t size,
                               std::deque<UniqueFd>& descriptors, std::optional<Sender>* sender) {
  iovec vector{data, size};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[kControlSize];
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  const ssize_t count = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (count < 0) return count;
  std::optional<ucred> credentials;
  UniqueFd process;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET) continue;
    if (header->cmsg_type == SCM_CREDENTIALS && header->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      credentials.emplace();
      std::memcpy(&*credentials, CMSG_DATA(header), sizeof(ucred));
      continue;
    }
    // The kernel puts an error number in place of the handle when it cannot make one (a writer
    // that is gone on an older kernel, no free descriptor).
    if (header->cmsg_type == SCM_PIDFD && header->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int handle = -1;
      std::memcpy(&handle, CMSG_DATA(header), sizeof handle);
      if (handle >= 0) process = UniqueFd(handle);
      continue;
    }
    if (header->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t slots = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const auto* received = reinterpret_cast<const int*>(CMSG_DATA(header));
    for (std::size_t index = 0; index < slots; ++index) descriptors.emplace_back(received[index]);
  }
  if (sender != nullptr) {
    sender->reset();
    if (credentials) *sender = Sender{*credentials, std::move(process)};
  }
  if ((message.msg_flags & MSG_CTRUNC) != 0) {
    errno = EPROTO;
    return -1;
  }
  return count;
}

bool passCredentials(int fd) {
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return false;
  // Kernels before 6.5 have no handles to give: their senders are known by pid alone.
  ::setsockopt(fd, SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on);
  return true;
}

bool setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace platform::local_socket
