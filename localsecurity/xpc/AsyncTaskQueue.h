#pragma once

#include <asio/thread_pool.hpp>
#include <functional>

namespace zv::localsecurity {

// The daemon's one queue of work: each operation starts only after every operation added
// before it has finished, on the queue's own thread, so operations never overlap and run in the
// order they were added, whichever connection added them. Adding never waits.
class AsyncTaskQueue {
 public:
  AsyncTaskQueue() = default;
  // Waits for the operations added so far.
  ~AsyncTaskQueue();
  AsyncTaskQueue(const AsyncTaskQueue&) = delete;
  AsyncTaskQueue& operator=(const AsyncTaskQueue&) = delete;

  void add(std::function<void()> operation);
  // Returns once every operation added so far has run; no operation may be added afterwards.
  void finish();

 private:
  asio::thread_pool worker_{1};
};

}  // namespace zv::localsecurity
