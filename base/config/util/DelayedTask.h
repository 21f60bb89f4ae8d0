#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace zv {

// The error of a delayed task cancelled before its operation started.
class CancellationError : public std::runtime_error {
 public:
  CancellationError() : std::runtime_error("The task was cancelled.") {}
};

// The wait of a delay in seconds: none for zero, negative or NaN; a century at most.
std::chrono::steady_clock::duration delayDuration(double seconds);

// An operation started after a delay on an executor. Cancelling during the delay ends the
// task with CancellationError and the operation never runs.
template <typename T>
class DelayedTask {
 public:
  static DelayedTask start(asio::any_io_executor executor, double seconds,
                           std::function<T()> operation) {
    auto state = std::make_shared<State>(executor);
    DelayedTask task(state);
    state->timer.expires_after(delayDuration(seconds));
    state->timer.async_wait([state, operation = std::move(operation)](std::error_code error) {
      if (error || state->cancelled) {
        state->promise.set_exception(std::make_exception_ptr(CancellationError()));
        return;
      }
      try {
        if constexpr (std::is_void_v<T>) {
          operation();
          state->promise.set_value();
        } else {
          state->promise.set_value(operation());
        }
      } catch (...) {
        state->promise.set_exception(std::current_exception());
      }
    });
    return task;
  }

  void cancel() {
    asio::post(state_->timer.get_executor(), [state = state_] {
      state->cancelled = true;
      state->timer.cancel();
    });
  }

  // The operation's value or failure; CancellationError after a cancel during the delay.
  std::shared_future<T> result() const { return result_; }

 private:
  struct State {
    explicit State(asio::any_io_executor executor) : timer(executor) {}
    asio::steady_timer timer;
    std::promise<T> promise;
    bool cancelled = false;
  };

  explicit DelayedTask(std::shared_ptr<State> state)
      : state_(std::move(state)), result_(state_->promise.get_future().share()) {}

  std::shared_ptr<State> state_;
  std::shared_future<T> result_;
};

// Lets several racing completions finish one waiting operation exactly once: the first
// resume wins and every later one is dropped.
template <typename T>
class ContinuationFinalizer {
 public:
  explicit ContinuationFinalizer(std::promise<T> continuation)
      : continuation_(std::move(continuation)) {}

  template <typename U = T>
  requires(!std::is_void_v<U>) void resumeReturning(U value) {
    std::lock_guard lock(mutex_);
    if (isResumed_) return;
    isResumed_ = true;
    continuation_.set_value(std::move(value));
  }

  void resume() requires std::is_void_v<T> {
    std::lock_guard lock(mutex_);
    if (isResumed_) return;
    isResumed_ = true;
    continuation_.set_value();
  }

  void resumeThrowing(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (isResumed_) return;
    isResumed_ = true;
    continuation_.set_exception(std::move(error));
  }

  bool isResumed() const {
    std::lock_guard lock(mutex_);
    return isResumed_;
  }

 private:
  mutable std::mutex mutex_;
  std::promise<T> continuation_;
  bool isResumed_ = false;
};

}  // namespace zv
