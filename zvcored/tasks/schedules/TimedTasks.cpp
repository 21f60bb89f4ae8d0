/*
 * Implements the timed-task interfaces on an asio executor by way of DelayedTask. The factory
 * passes its executor to each new handle, whose constructor starts the timer, and the handle
 * shares a cancel flag with the waiting operation.
 */
#include "zvcored/tasks/schedules/TimedTasks.h"

#include <atomic>

#include "base/config/util/DelayedTask.h"

namespace zv::tasks {
namespace {

class DelayedTimedTask final : public TimedTask {
 public:
  DelayedTimedTask(asio::any_io_executor executor, double seconds, std::function<void()> operation)
      : cancelled_(std::make_shared<std::atomic<bool>>(false)),
        task_(DelayedTask<void>::start(std::move(executor), seconds,
                                       [cancelled = cancelled_, operation = std::move(operation)] {
                                         // A cancel that came after the timer fired, but before
                                         // this ran, still holds.
                                         if (!*cancelled) operation();
                                       })) {}

  // The flag is set before the timer is cancelled, so an operation whose timer has just ended can
  // still see it.
  void cancel() override {
    *cancelled_ = true;
    task_.cancel();
  }
  bool isCancelled() const override { return *cancelled_; }

 private:
  // Shared with the callback, which can then read it even after this handle is gone. It must stay
  // declared before task_, whose initialiser copies it.
  std::shared_ptr<std::atomic<bool>> cancelled_;
  DelayedTask<void> task_;
};

class ExecutorTimedTasks final : public TimedTasks {
 public:
  explicit ExecutorTimedTasks(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  std::shared_ptr<TimedTask> start(double seconds, std::function<void()> operation) override {
    return std::make_shared<DelayedTimedTask>(executor_, seconds, std::move(operation));
  }

 private:
  asio::any_io_executor executor_;
};

}  // namespace

std::shared_ptr<TimedTasks> TimedTasks::onExecutor(asio::any_io_executor executor) {
  return std::make_shared<ExecutorTimedTasks>(std::move(executor));
}

}  // namespace zv::tasks
