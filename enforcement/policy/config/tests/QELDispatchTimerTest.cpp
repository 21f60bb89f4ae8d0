/*
 * Runs one-shot and repeating timers on an io_context served by one background thread, and checks
 * when they fire and when they stop being valid. The handlers run on that thread while the test
 * thread polls, so the counters they share are atomic.
 */
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <thread>

#include "enforcement/policy/config/QELDispatchTimer.h"

namespace {

using namespace std::chrono_literals;

class QELDispatchTimerTest : public ::testing::Test {
 protected:
  ~QELDispatchTimerTest() override {
    // Dropping the guard lets run() return once nothing is pending, and stop() ends it even with a
    // timer outstanding. The join has to finish before the context is destroyed.
    work.reset();
    context.stop();
    thread.join();
  }
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  // Declared last so that the context and its guard exist before run() starts; without the guard,
  // run() would return at once for lack of work.
  std::thread thread{[this] { context.run(); }};
};

TEST_F(QELDispatchTimerTest, AOneShotTimerFiresOnceAndIsThenNoLongerValid) {
  std::atomic<int> fired = 0;
  auto timer =
      qel::QELDispatchTimer::create(std::nullopt, 0.02, 0.001, true, context.get_executor(),
                                    [&](qel::QELDispatchTimer&) { ++fired; });
  EXPECT_TRUE(timer->isValid());
  EXPECT_EQ(timer->interval(), 20ms);
  timer->start();
  // Polls for at most 500 × 10ms, about five seconds.
  for (int waited = 0; fired.load() == 0 && waited < 500; ++waited)
    std::this_thread::sleep_for(10ms);
  // Three more intervals, in which a repeating timer would fire again.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(timer->isValid());
}

TEST_F(QELDispatchTimerTest, ARepeatingTimerFiresFromItsStartUntilCancelled) {
  std::atomic<int> fired = 0;
  std::atomic<qel::QELDispatchTimer::Clock::rep> firstFire = 0;
  const auto start = qel::QELDispatchTimer::Clock::now() + 50ms;
  auto timer = qel::QELDispatchTimer::create(
      start, 0.01, 0, false, asio::make_strand(context), [&](qel::QELDispatchTimer&) {
        // The old count is 0 only for the first fire, so later ones leave its time alone.
        if (fired++ == 0)
          firstFire = qel::QELDispatchTimer::Clock::now().time_since_epoch().count();
      });
  timer->start();
  // Waits as long as a loaded machine needs, without a fixed sleep deciding the result.
  for (int waited = 0; fired.load() < 3 && waited < 500; ++waited)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(fired.load(), 3);
  EXPECT_GE(firstFire.load(), start.time_since_epoch().count());
  timer->cancel();
  EXPECT_FALSE(timer->isValid());
  const int stopped = fired.load();
  std::this_thread::sleep_for(60ms);
  // Allows one more fire, which may already be under way when cancel() is called.
  EXPECT_LE(fired.load(), stopped + 1);
  // Releasing a running timer ends it as well.
  auto released =
      qel::QELDispatchTimer::create(std::nullopt, 0.01, 0, false, context.get_executor(), nullptr);
  released->start();
  released.reset();
}

}  // namespace
