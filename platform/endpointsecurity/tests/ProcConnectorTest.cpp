#include <gtest/gtest.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "platform/endpointsecurity/linux/ProcConnector.h"

namespace platform::es {
namespace {

using namespace std::chrono_literals;

// A child that starts a second thread, lets it end, forks a grandchild that ends at once, and
// then runs `sh -c "exit 3"`: every kind of event the kernel reports for a process's life.
pid_t startBusyChild() {
  const pid_t child = ::fork();
  if (child != 0) return child;
  pthread_t thread;
  if (::pthread_create(
          &thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0)
    ::pthread_join(thread, nullptr);
  if (const pid_t grandchild = ::fork(); grandchild == 0) {
    ::_exit(0);
  } else if (grandchild > 0) {
    ::waitpid(grandchild, nullptr, 0);
  }
  ::execl("/bin/sh", "sh", "-c", "exit 3", nullptr);
  ::_exit(127);
}

std::expected<ProcConnector, std::error_code> openOrSkipReason(std::string& reason) {
  auto connector = ProcConnector::open();
  if (!connector) reason = "process connector test skipped: " + connector.error().message();
  return connector;
}

// Waits up to a few seconds for the socket to be readable.
bool readable(int fd) {
  pollfd watched{fd, POLLIN, 0};
  return ::poll(&watched, 1, 5000) > 0;
}

// Only execs and exits of whole processes are queued on the socket: forks, thread exits and
// the rest never wake its reader.
TEST(ProcConnectorTest, OnlyExecsAndWholeProcessExitsReachTheSocket) {
  std::string reason;
  auto connector = openOrSkipReason(reason);
  if (!connector) GTEST_SKIP() << reason;
  const pid_t child = startBusyChild();
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);

  std::vector<proc_event> seen;
  bool childExited = false;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!childExited && std::chrono::steady_clock::now() < until && readable(connector->fd())) {
    alignas(nlmsghdr) char buffer[8192];
    const auto count = ::recv(connector->fd(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (count <= 0) continue;
    auto* header = reinterpret_cast<nlmsghdr*>(buffer);
    auto remaining = static_cast<unsigned>(count);
    for (; NLMSG_OK(header, remaining); header = NLMSG_NEXT(header, remaining)) {
      ASSERT_GE(header->nlmsg_len, NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event)));
      proc_event event;
      std::memcpy(&event, static_cast<const cn_msg*>(NLMSG_DATA(header))->data, sizeof event);
      seen.push_back(event);
      childExited = childExited || (event.what == proc_event::PROC_EVENT_EXIT &&
                                    event.event_data.exit.process_tgid == child);
    }
  }
  EXPECT_TRUE(childExited);
  for (const auto& event : seen) {
    const bool exec = event.what == proc_event::PROC_EVENT_EXEC;
    const bool wholeExit = event.what == proc_event::PROC_EVENT_EXIT &&
                           event.event_data.exit.process_pid == event.event_data.exit.process_tgid;
    EXPECT_TRUE(exec || wholeExit) << "event kind " << std::hex << event.what;
  }
}

// The child's exec and its exit, with its status, are handed over; its thread's end and its
// own child's fork are not events of the child.
TEST(ProcConnectorTest, AChildsExecAndExitAreHandedOver) {
  std::string reason;
  auto connector = openOrSkipReason(reason);
  if (!connector) GTEST_SKIP() << reason;
  const pid_t child = startBusyChild();
  ASSERT_GT(child, 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 3);

  int execs = 0;
  std::vector<int> exits;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (exits.empty() && std::chrono::steady_clock::now() < until && readable(connector->fd())) {
    EXPECT_TRUE(connector->drain([&](const ProcConnector::Event& event) {
      if (event.pid != child) return;
      if (event.kind == ProcConnector::Event::Kind::Exec) ++execs;
      if (event.kind == ProcConnector::Event::Kind::Exit) exits.push_back(event.exitStatus);
    }));
  }
  EXPECT_EQ(execs, 1);
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits.front(), status);
}

}  // namespace
}  // namespace platform::es
