#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "base/triggers/RepeatingTimer.h"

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
  std::this_thread::sleep_for(150ms);
  EXPECT_GE(counter.ticks, 3);

  // Two resumes, one suspend: the ticks stop.
  timer.suspend();
  std::this_thread::sleep_for(30ms);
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
  ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(result.get());

  // A tick without a handler does nothing; the next handler is called.
  timer.setEventHandler(nullptr);
  std::this_thread::sleep_for(40ms);
  TickCounter counter;
  timer.setEventHandler(counter.handler());
  std::this_thread::sleep_for(200ms);
  EXPECT_GE(counter.ticks, 1);
}

TEST(RepeatingTimerTest, ANewIntervalCountsFromTheMomentItIsSet) {
  EventLoop loop;
  std::promise<void> firstTick;
  std::atomic<int> ticks{0};
  RepeatingTimer timer(loop.strand(), 100ms);
  timer.setEventHandler([&] {
    if (++ticks == 1) firstTick.set_value();
  });
  timer.resume();
  ASSERT_EQ(firstTick.get_future().wait_for(5s), std::future_status::ready);
  // The old period would tick again 100 ms after the first tick; the new one counts from here.
  timer.setTimeInterval(700ms);
  EXPECT_EQ(timer.timeInterval(), 700ms);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ticks, 1) << "the old period still ticked";
  std::this_thread::sleep_for(500ms);
  EXPECT_GE(ticks, 2);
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
  std::this_thread::sleep_for(200ms);
  EXPECT_GE(counter.ticks, 2);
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
  std::promise<void> drained;
  asio::post(loop.strand(), [&] { drained.set_value(); });
  drained.get_future().wait();
  const int afterRelease = resumedTicks;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(resumedTicks, afterRelease);
  EXPECT_EQ(counter.ticks, 0);
}
