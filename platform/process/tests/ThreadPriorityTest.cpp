/*
 * Runs the priority change in a short-lived thread that starts a second one, then compares
 * niceness after both joins, so the test's own thread keeps its priority for the last check.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "platform/process/ThreadPriority.h"

namespace platform {
namespace {

int nicenessOf(pid_t thread) {
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
}

TEST(ThreadPriorityTest, OnlyTheCallingThreadAndThoseItStartsRunAtUserInteractivePriority) {
  const int before = nicenessOf(::gettid());
  std::expected<void, std::string> raised;
  int raisedNiceness = 0;
  int startedNiceness = 0;
  std::thread([&] {
    raised = runCurrentThreadAtUserInteractivePriority();
    raisedNiceness = nicenessOf(::gettid());
    std::thread([&] { startedNiceness = nicenessOf(::gettid()); }).join();
  }).join();
  // A refused raise skips the test, since there is then no raised niceness to compare.
  if (!raised) GTEST_SKIP() << "thread priority test skipped: " << raised.error();
  EXPECT_EQ(raisedNiceness, kUserInteractiveNiceness);
  EXPECT_EQ(startedNiceness, kUserInteractiveNiceness);
  EXPECT_EQ(nicenessOf(::gettid()), before);
}

}  // namespace
}  // namespace platform
