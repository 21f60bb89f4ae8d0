#pragma once

#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <functional>
#include <memory>
#include <mutex>

class QObject;

namespace platform::ui {

class QtExecutionContext;

// What an executor reaches its context through: the receiver on Qt's thread while the context
// lives, nothing after.
struct QtExecutorTarget {
  std::mutex mutex;
  QObject* receiver = nullptr;
};

// An Asio executor whose work runs on the Qt application's thread, inside Qt's own event loop,
// one item after another in the order it was handed over. Widgets and the state a window shows
// live there, so a program with a window needs no loop of its own: its timers, sockets and
// posted work complete on Qt's thread. It converts to `asio::any_io_executor`.
//
// `execute` may be called from any thread and never runs the work inline, even on Qt's thread
// (blocking.never), so a caller's locks and stack are never re-entered. Work handed over once
// the context is gone (a late reply from a worker thread) is dropped unrun.
class QtExecutor {
 public:
  QtExecutor(QtExecutionContext& context, std::shared_ptr<QtExecutorTarget> target) noexcept
      : context_(&context), target_(std::move(target)) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept;
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  QtExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <typename Function>
  void execute(Function&& work) const {
    post(std::move_only_function<void()>(std::forward<Function>(work)));
  }

  // True on the thread whose event loop runs the work.
  bool runningInThisThread() const noexcept;

  bool operator==(const QtExecutor&) const noexcept = default;

 private:
  void post(std::move_only_function<void()> work) const;

  QtExecutionContext* context_;
  std::shared_ptr<QtExecutorTarget> target_;
};

// The context of `QtExecutor`: made on the Qt application's thread while the application
// exists, and destroyed there after every object that uses its executor, as an io_context would
// be. Its I/O objects (timers, sockets) wait on a reactor thread of Asio's own and complete
// through the executor. Work still queued when it is destroyed, or handed over later, is
// dropped unrun.
class QtExecutionContext : public asio::execution_context {
 public:
  QtExecutionContext();
  ~QtExecutionContext();
  QtExecutionContext(const QtExecutionContext&) = delete;
  QtExecutionContext& operator=(const QtExecutionContext&) = delete;

  QtExecutor get_executor() noexcept { return QtExecutor(*this, target_); }

 private:
  std::unique_ptr<QObject> receiver_;
  std::shared_ptr<QtExecutorTarget> target_;
};

}  // namespace platform::ui
