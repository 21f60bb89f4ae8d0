#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "platform/io/UniqueFd.h"
#include "platform/system/linux/ServiceManagerNotifier.h"
#include "testing/support/TempDir.h"

namespace {

// A stand-in for the service manager's notification socket.
class NotificationSocket {
 public:
  NotificationSocket() {
    path_ = (dir_ / "notify").string();
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval wait{2, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~NotificationSocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
  }
  std::string next() {
    char buffer[256];
    const auto count = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    return count > 0 ? std::string(buffer, static_cast<std::size_t>(count)) : std::string();
  }

 private:
  testing_support::TempDir dir_;
  std::string path_;
  platform::UniqueFd fd_;
};

TEST(ServiceManagerNotifierTest, TellsTheManagerReadyAliveAndStopping) {
  NotificationSocket manager;
  platform::ServiceManagerNotifier::ready();
  EXPECT_EQ(manager.next(), "READY=1");
  platform::ServiceManagerNotifier::alive();
  EXPECT_EQ(manager.next(), "WATCHDOG=1");
  platform::ServiceManagerNotifier::stopping();
  EXPECT_EQ(manager.next(), "STOPPING=1");
}

TEST(ServiceManagerNotifierTest, AliveIntervalIsHalfTheWatchdogOfThisProcessOnly) {
  NotificationSocket manager;
  EXPECT_FALSE(platform::ServiceManagerNotifier::aliveInterval());
  ::setenv("WATCHDOG_USEC", "10000000", 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  EXPECT_EQ(platform::ServiceManagerNotifier::aliveInterval(), std::chrono::seconds(5));
  ::setenv("WATCHDOG_PID", "1", 1);
  EXPECT_FALSE(platform::ServiceManagerNotifier::aliveInterval());
}

}  // namespace
