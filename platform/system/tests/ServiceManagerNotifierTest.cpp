/*
 * Checks the messages sent to the service manager, read back one by one from a test socket, and
 * the interval for the alive message, taken from the watchdog environment variables.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/system/linux/ServiceManagerNotifier.h"
#include "testing/support/NotificationSocket.h"

namespace {

using testing_support::NotificationSocket;

TEST(ServiceManagerNotifierTest, TellsTheManagerReadyAliveAndStopping) {
  NotificationSocket manager;
  ASSERT_TRUE(manager.bound());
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
  // WATCHDOG_USEC is in microseconds: 10000000 is 10 seconds, and half of it is 5.
  EXPECT_EQ(platform::ServiceManagerNotifier::aliveInterval(), std::chrono::seconds(5));
  ::setenv("WATCHDOG_PID", "1", 1);
  // The timeout is still set, so only the pid that is not ours can take the interval away.
  EXPECT_FALSE(platform::ServiceManagerNotifier::aliveInterval());
}

}  // namespace
