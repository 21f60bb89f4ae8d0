#pragma once

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <chrono>
#include <string>

#include "platform/io/UniqueFd.h"
#include "testing/support/TempDir.h"

namespace testing_support {

// A stand-in for the service manager's notification socket. The process's NOTIFY_SOCKET names it
// while it lives, so this process and the children it starts notify it.
class NotificationSocket {
 public:
  NotificationSocket() {
    path_ = (dir_ / "notify").string();
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~NotificationSocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
  }
  NotificationSocket(const NotificationSocket&) = delete;
  NotificationSocket& operator=(const NotificationSocket&) = delete;

  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

  // The next notification, or nothing when none came within the wait: by default far longer
  // than a loaded machine needs to start a program.
  std::string next(std::chrono::seconds within = std::chrono::seconds(120)) {
    timeval wait{static_cast<time_t>(within.count()), 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[256];
    const auto count = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    return count > 0 ? std::string(buffer, static_cast<std::size_t>(count)) : std::string();
  }

 private:
  TempDir dir_;
  std::string path_;
  platform::UniqueFd fd_;
  bool bound_ = false;
};

}  // namespace testing_support
