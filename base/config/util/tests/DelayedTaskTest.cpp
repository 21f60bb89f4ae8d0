/*
 * Runs delayed tasks on an asio context driven by the test's own thread, so queued handlers run
 * only inside run_for. The last test instead lets two threads race to settle one promise.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <thread>

#include "base/config/util/DelayedTask.h"

using namespace zv;
using namespace std::chrono_literals;

TEST(DelayedTaskTest, ZeroOrNegativeDelayRunsAtOnce) {
  EXPECT_EQ(delayDuration(-5), std::chrono::steady_clock::duration::zero());
  EXPECT_EQ(delayDuration(0), std::chrono::steady_clock::duration::zero());
  // NaN compares false with everything, so a plain test for delay <= 0 would miss it.
  EXPECT_EQ(delayDuration(std::nan("")), std::chrono::steady_clock::duration::zero());
  // A value far beyond the clock's integer range must stay a long delay and not wrap round to a
  // negative one.
  EXPECT_GT(delayDuration(1e300), 24h);
  asio::io_context context;
  auto task = DelayedTask<int>::start(context.get_executor(), -5, [] { return 7; });
  context.run_for(1s);
  EXPECT_EQ(task.result().get(), 7);
}

TEST(DelayedTaskTest, CancelDuringTheDelaySkipsTheOperation) {
  asio::io_context context;
  bool ran = false;
  auto task = DelayedTask<void>::start(context.get_executor(), 30, [&] { ran = true; });
  task.cancel();
  // run_for returns early once no work is left, so the two seconds are only an upper bound.
  context.run_for(2s);
  EXPECT_THROW(task.result().get(), CancellationError);
  EXPECT_FALSE(ran);
}

TEST(DelayedTaskTest, FailureOfTheOperationIsTheTasksResult) {
  asio::io_context context;
  auto task = DelayedTask<int>::start(context.get_executor(), 0.01,
                                      []() -> int { throw std::runtime_error("boom"); });
  context.run_for(1s);
  EXPECT_THROW(task.result().get(), std::runtime_error);
}

TEST(ContinuationFinalizerTest, OnlyTheFirstOfRacingResumesFinishes) {
  for (int round = 0; round < 50; ++round) {
    std::promise<int> promise;
    auto future = promise.get_future();
    ContinuationFinalizer<int> finalizer(std::move(promise));
    std::thread a([&] { finalizer.resumeReturning(1); });
    std::thread b(
        [&] { finalizer.resumeThrowing(std::make_exception_ptr(std::runtime_error("t"))); });
    a.join();
    b.join();
    // The promise is settled by now, and setting a std::promise twice throws, so the finalizer has
    // to swallow this call.
    finalizer.resumeReturning(2);  // dropped
    // Either thread may win, so both 1 and the runtime_error are right; a 2 would show that the
    // late call got through.
    try {
      EXPECT_EQ(future.get(), 1);
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(finalizer.isResumed());
  }
}
