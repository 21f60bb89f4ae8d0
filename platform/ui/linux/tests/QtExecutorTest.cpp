// The executor on Qt's loop: order, the thread work runs on, timers, and what is dropped.
#include <gtest/gtest.h>

#include <QThread>
#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/ui/linux/QtExecutor.h"
#include "platform/ui/linux/tests/OffscreenApplication.h"

namespace platform::ui {
namespace {

using testing::processEventsUntil;

// One post comes from the Qt thread itself and a hundred from another, so both the inline shortcut
// and the crossing between threads are covered.
TEST(QtExecutor, WorkFromAnyThreadRunsOnQtsThreadInOrderAndNeverInline) {
  QtExecutionContext context;
  const asio::any_io_executor executor = context.get_executor();
  std::vector<int> order;
  bool ranInline = true;
  asio::post(executor, [&] { order.push_back(0); });
  // Read before any event is processed: an entry here could only come from work run inside post().
  ranInline = !order.empty();
  std::vector<QThread*> threads;
  std::thread other([&] {
    for (int i = 1; i <= 100; ++i)
      asio::post(executor, [&, i] {
        // The vectors need no lock, because the work that fills them runs on the Qt thread, which
        // also reads them.
        order.push_back(i);
        threads.push_back(QThread::currentThread());
      });
  });
  other.join();
  ASSERT_TRUE(processEventsUntil([&] { return order.size() == 101; }));
  EXPECT_FALSE(ranInline);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  for (auto* thread : threads) EXPECT_EQ(thread, QThread::currentThread());
  EXPECT_TRUE(context.get_executor().runningInThisThread());
}

TEST(QtExecutor, MoveOnlyWorkAndTimersCompleteOnQtsThread) {
  QtExecutionContext context;
  auto box = std::make_unique<int>(7);
  int seen = 0;
  // Capturing a unique_ptr makes the closure move-only, so this compiles only if the executor
  // never copies its work.
  asio::post(context.get_executor(), [&seen, box = std::move(box)] { seen = *box; });
  asio::steady_timer timer(context.get_executor(), std::chrono::milliseconds(20));
  QThread* timerThread = nullptr;
  timer.async_wait([&](const std::error_code&) { timerThread = QThread::currentThread(); });
  ASSERT_TRUE(processEventsUntil([&] { return timerThread != nullptr; }));
  EXPECT_EQ(seen, 7);
  EXPECT_EQ(timerThread, QThread::currentThread());
}

// The shared counter checks two things: its value shows whether work ran, its use count whether
// the closures holding it were destroyed.
TEST(QtExecutor, WorkQueuedWhenTheContextGoesOrHandedOverLaterIsDroppedUnrun) {
  auto counter = std::make_shared<int>(0);
  std::optional<asio::any_io_executor> late;
  {
    QtExecutionContext context;
    asio::post(context.get_executor(), [counter] { ++*counter; });
    // This copy of the executor outlives its context, so posting through it must not touch the
    // freed context.
    late = context.get_executor();
  }
  // A worker thread's late reply, after the window's loop is gone.
  std::thread worker([&] { asio::post(*late, [counter] { ++*counter; }); });
  worker.join();
  QCoreApplication::processEvents();
  EXPECT_EQ(*counter, 0);
  EXPECT_EQ(counter.use_count(), 1);  // both were destroyed
}

}  // namespace
}  // namespace platform::ui
