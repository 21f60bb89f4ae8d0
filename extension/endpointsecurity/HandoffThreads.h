#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

namespace qel {

// Threads that each take a task straight from the thread that hands it over: an idle thread
// waits on its own semaphore, so a hand-off wakes exactly that one thread and nothing else
// (the reader of launch events pays for every wake-up it causes). The thread that ran last is
// the first one asked again. While every thread is busy (one slow decision) another starts, up
// to `maxThreads`; beyond that tasks wait in order for the first thread that frees up.
class HandoffThreads {
 public:
  using Task = std::function<void()>;

  explicit HandoffThreads(std::size_t maxThreads);
  ~HandoffThreads();
  HandoffThreads(const HandoffThreads&) = delete;
  HandoffThreads& operator=(const HandoffThreads&) = delete;

  // Runs the task on a thread of its own; dropped once the threads stop.
  void post(Task task);
  // Runs every task handed over before (and while) it waits, then ends the threads.
  void join();
  // Takes no more tasks: the threads end after the one each is running. For a call from one of
  // the threads' own tasks, which join() would wait for.
  void stop();
  std::size_t threadCount() const;

 private:
  struct Worker {
    std::binary_semaphore wake{0};
    Task task;  // empty when woken to end
    std::thread thread;
  };
  void run(Worker& worker);
  // With the mutex held: the next task for a thread that has just finished one.
  bool takeQueued(Task& task);

  const std::size_t maxThreads_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> idle_;  // the last one is woken first
  std::deque<Task> queued_;
  bool ending_ = false;    // join: finish what was handed over, then end
  bool stopping_ = false;  // stop: run nothing more
};

}  // namespace qel
