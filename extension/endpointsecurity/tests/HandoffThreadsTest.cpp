/*
 * Checks how a HandoffThreads pool hands posted tasks to a capped number of threads: when a task
 * gets a thread at once, when it waits in line, how users share the threads, and what join and
 * stop do with the tasks still waiting. Tasks are parked on shared futures, so the tests choose
 * when a thread is busy and when it frees up. Results written by pool threads are read under a
 * mutex, through an atomic or after join.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "extension/endpointsecurity/HandoffThreads.h"
#include "testing/support/Eventually.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

TEST(HandoffThreadsTest, ASlowTaskNeverHoldsUpTheNextOneWhileThreadsAreLeft) {
  HandoffThreads threads(4);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<std::thread::id> slowThread, nextThread;
  threads.post([&, released] {
    slowThread.set_value(std::this_thread::get_id());
    released.wait();
  });
  threads.post([&] { nextThread.set_value(std::this_thread::get_id()); });
  auto next = nextThread.get_future();
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready) << "the second task waited";
  EXPECT_NE(next.get(), slowThread.get_future().get());
  release.set_value();
  threads.join();
  EXPECT_EQ(threads.threadCount(), 0u);
}

// Each task knows whether it waited in line for its thread.
TEST(HandoffThreadsTest, BeyondTheCapTasksWaitInOrderAndJoinRunsThemAll) {
  HandoffThreads threads(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::mutex mutex;
  std::vector<int> order;
  std::vector<bool> waited;
  // Has to be called from inside the task, because currentTaskWaited answers for the task running
  // on the calling thread.
  const auto note = [&](int value) {
    std::lock_guard lock(mutex);
    order.push_back(value);
    waited.push_back(HandoffThreads::currentTaskWaited());
  };
  threads.post([&, released] {
    released.wait();
    note(0);
  });
  for (int i = 1; i <= 3; ++i) threads.post([&, i] { note(i); });
  // The three queued tasks added no thread: with a cap of 1 the parked task's thread must serve
  // them all, which is what fixes the order.
  EXPECT_EQ(threads.threadCount(), 1u);
  release.set_value();
  threads.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(waited, (std::vector<bool>{false, true, true, true}));
  EXPECT_FALSE(HandoffThreads::currentTaskWaited());
}

// One user's slow tasks take no more than that user's share of the threads: another user's task
// runs at once, and a thread that frees up serves the users in turn, not one user's backlog first.
TEST(HandoffThreadsTest, OneUsersTasksNeverHoldUpAnotherUsers) {
  // Three threads in all, at most two for one user. User 1000 parks two tasks and queues a2 to a5,
  // and user 2000 takes the third thread.
  HandoffThreads threads(3, 2);
  std::promise<void> releaseFirst, releaseRest;
  auto first = releaseFirst.get_future().share();
  auto rest = releaseRest.get_future().share();
  std::mutex mutex;
  std::vector<std::string> order;
  const auto note = [&](std::string task) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(task));
  };
  std::atomic<int> slowStarted{0};
  threads.post(
      [&, first] {
        ++slowStarted;
        first.wait();
      },
      1000);
  threads.post(
      [&, rest] {
        ++slowStarted;
        rest.wait();
      },
      1000);
  for (int i = 2; i < 6; ++i) threads.post([&, i] { note("a" + std::to_string(i)); }, 1000);
  std::promise<void> otherStarted;
  threads.post(
      [&, rest] {
        otherStarted.set_value();
        rest.wait();
      },
      2000);
  ASSERT_EQ(otherStarted.get_future().wait_for(10s), std::future_status::ready)
      << "another user's task waited for the first user's";
  ASSERT_TRUE(testing_support::eventually([&] { return slowStarted.load() == 2; }));
  // Every thread is busy now; the one that frees up next serves the users in turn.
  threads.post([&] { note("b1"); }, 3000);
  threads.post([&] { note("b2"); }, 3000);
  // Gives a task started beyond the share time to note itself, so that the check for an empty
  // order means something.
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(order.empty()) << "the first user took more than its share";
  }
  // Frees exactly one thread. The other two stay parked on `rest`, so the six waiting tasks run
  // one after another and their order is exact: users 1000 and 3000 alternate until b2 is done,
  // then a3, a4 and a5 follow.
  releaseFirst.set_value();
  ASSERT_TRUE(testing_support::eventually([&] {
    std::lock_guard lock(mutex);
    return order.size() == 6;
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(order, (std::vector<std::string>{"b1", "a2", "b2", "a3", "a4", "a5"}));
  }
  releaseRest.set_value();
  threads.join();
}

TEST(HandoffThreadsTest, AfterAStopNothingMoreRuns) {
  HandoffThreads threads(1);
  std::promise<void> started, release;
  auto released = release.get_future().share();
  std::atomic<int> ran{0};
  threads.post([&, released] {
    started.set_value();
    released.wait();
    ++ran;
  });
  // Without this wait the stop could come before the first task has begun, and the count of 1
  // would not be certain.
  started.get_future().wait();
  threads.post([&] { ++ran; });  // waits for the busy thread
  // Must return while the first task is still parked, since the release comes only afterwards from
  // this same thread.
  threads.stop();
  threads.post([&] { ++ran; });
  release.set_value();
  threads.join();
  EXPECT_EQ(ran.load(), 1) << "only the task already running finishes";
}

TEST(HandoffThreadsTest, ManyHandOffsFromSeveralThreadsAllRun) {
  HandoffThreads threads(3);
  std::atomic<int> ran{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < 4; ++p)
    posters.emplace_back([&] {
      for (int i = 0; i < 500; ++i) threads.post([&] { ++ran; });
    });
  for (auto& poster : posters) poster.join();
  // Read before join, which leaves no threads to count. 4 posters with 500 tasks each give the
  // 2000 runs expected below.
  EXPECT_LE(threads.threadCount(), 3u);
  threads.join();
  EXPECT_EQ(ran.load(), 2000);
}

}  // namespace
}  // namespace qel
