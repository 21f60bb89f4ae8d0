#pragma once

#include <asio/any_io_executor.hpp>
#include <functional>
#include <memory>

namespace zv::tasks {

// One operation waiting for its time. Cancelling it while it waits means it never runs.
class TimedTask {
 public:
  virtual ~TimedTask() = default;
  virtual void cancel() = 0;
  virtual bool isCancelled() const = 0;
};

// Starts operations after a delay in seconds: none for zero, less or NaN, and never longer than
// a century, so a time too far off to count waits instead of running at once. The schedule
// manager times its runs here; tests put a manual clock in its place.
class TimedTasks {
 public:
  virtual ~TimedTasks() = default;
  virtual std::shared_ptr<TimedTask> start(double seconds, std::function<void()> operation) = 0;

  // Timers of the executor; each operation runs there when its time comes.
  static std::shared_ptr<TimedTasks> onExecutor(asio::any_io_executor executor);
};

}  // namespace zv::tasks
