#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/triggers/RepeatingTimer.h"
#include "testing/support/Eventually.h"

using namespace std::chrono_literals;
using zv::RepeatingTimer;

namespace {

// An event loop on a thread of its own, with the strand a manager would own.
class EventLoop {
 public:
  EventLoop() : strand_(asio::make_strand(context_)), work_(context_.get_executor()) {
    thread_ = std::thread([this] { context_.run(); });
  }
  ~EventLoop() {
    work_.reset();
    context_.stop();
    thread_.join();
  }
  asio::strand<asio::io_context::executor_type>& strand() { return strand_; }

 private:
  asio::io_context context_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Waits until every handler posted to the strand so far has run: a tick already under way when
// the timer was suspended or released has finished.
void drain(asio::strand<asio::io_context::executor_type>& strand) {
  std::promise<void> drained;
  asio::post(strand, [&] { drained.set_value(); });
  drained.get_future().wait();
}

struct TickCounter {
  std::atomic<int> ticks{0};
  std::function<void()> handler() {
    return [this] { ++ticks; };
  }
};

}  // namespace

TEST(RepeatingTimerTest, TicksOnlyWhileResumedAndResumesOnce) {
  EventLoop loop;
  TickCounter counter;
  RepeatingTimer timer(loop.strand(), 20ms);
  timer.setEventHandler(counter.handler());
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(counter.ticks, 0) << "a new timer never ticks";

  timer.resume();
  timer.resume();
  EXPECT_TRUE(testing_support::eventually([&] { return counter.ticks >= 3; }));

  // Two resumes, one suspend: the ticks stop.
  timer.suspend();
  drain(loop.strand());
  const int afterSuspend = counter.ticks;
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(counter.ticks, afterSuspend);
}

TEST(RepeatingTimerTest, TicksRunOnTheGivenStrandWithTheHandlerInPlaceAtTheTick) {
  EventLoop loop;
  std::promise<bool> onStrand;
  RepeatingTimer timer(loop.strand(), 10ms);
  std::atomic<bool> once{false};
  timer.setEventHandler([&] {
    if (!once.exchange(true)) onStrand.set_value(loop.strand().running_in_this_thread());
  });
  timer.resume();
  auto result = onStrand.get_future();
  ASSERT_EQ(result.wait_for(120s), std::future_status::ready);
  EXPECT_TRUE(result.get());

  // A tick without a handler does nothing; the next handler is called.
  timer.setEventHandler(nullptr);
  std::this_thread::sleep_for(40ms);
  TickCounter counter;
  timer.setEventHandler(counter.handler());
  EXPECT_TRUE(testing_support::eventually([&] { return counter.ticks >= 1; }));
}

TEST(RepeatingTimerTest, ANewIntervalCountsFromTheMomentItIsSet) {
  EventLoop loop;
  std::atomic<int> ticks{0};
  RepeatingTimer timer(loop.strand(), 100ms);
  // Set by the first tick's handler, on the strand as an owner sets it, so that no tick of the
  // old period is under way meanwhile; when the second tick came is what tells.
  std::mutex mutex;
  std::chrono::steady_clock::time_point set;
  std::chrono::steady_clock::time_point second;
  timer.setEventHandler([&] {
    std::lock_guard lock(mutex);
    if (ticks == 0) {
      set = std::chrono::steady_clock::now();
      timer.setTimeInterval(700ms);
    } else if (ticks == 1) {
      second = std::chrono::steady_clock::now();
    }
    ++ticks;
  });
  timer.resume();
  ASSERT_TRUE(testing_support::eventually([&] { return ticks >= 2; }));
  EXPECT_EQ(timer.timeInterval(), 700ms);
  std::lock_guard lock(mutex);
  // The old period would have ticked again 100 ms after the first tick.
  EXPECT_GE(second - set, 700ms) << "the old period still ticked";
}

TEST(RepeatingTimerTest, ANewIntervalWhileSuspendedStartsNothing) {
  EventLoop loop;
  TickCounter counter;
  RepeatingTimer timer(loop.strand(), 10s);
  timer.setEventHandler(counter.handler());
  timer.setTimeInterval(10ms);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(counter.ticks, 0);
  timer.resume();
  timer.suspend();
  timer.setTimeInterval(5ms);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(counter.ticks, 0);
  timer.resume();
  EXPECT_TRUE(testing_support::eventually([&] { return counter.ticks >= 2; }));
}

TEST(RepeatingTimerTest, ReleasedInAnyStateItCallsNoHandlerAfterwards) {
  EventLoop loop;
  TickCounter counter;
  {
    RepeatingTimer neverResumed(loop.strand(), 5ms);
    neverResumed.setEventHandler(counter.handler());
    neverResumed.suspend();
  }
  {
    RepeatingTimer suspended(loop.strand(), 5ms);
    suspended.setEventHandler(counter.handler());
    suspended.resume();
    suspended.suspend();
  }
  std::atomic<int> resumedTicks{0};
  {
    RepeatingTimer resumed(loop.strand(), 5ms);
    resumed.setEventHandler([&] { ++resumedTicks; });
    resumed.resume();
    std::this_thread::sleep_for(30ms);
  }
  // Let a tick that was already running finish, then nothing more may come.
  drain(loop.strand());
  const int afterRelease = resumedTicks;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(resumedTicks, afterRelease);
  EXPECT_EQ(counter.ticks, 0);
}
