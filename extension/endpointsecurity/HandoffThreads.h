#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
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
// to `maxThreads`.
//
// Tasks are handed over in turns, one turn per user: a user runs at most `perTurn` tasks at
// once, the rest of that user's tasks wait in order behind them, and a thread that frees up
// takes the next task of the next user in line (round robin), so one user's many or slow tasks
// (digests of large files, calls to the server) never hold up another user's. Past
// `maxThreads`, tasks wait the same way for the first thread free. The service's own turn
// (kServiceTurn) has no such bound.
class HandoffThreads {
 public:
  using Task = std::function<void()>;
  using Turn = std::int64_t;  // a user id, or kServiceTurn
  static constexpr Turn kServiceTurn = -1;

  explicit HandoffThreads(std::size_t maxThreads, std::size_t perTurn = SIZE_MAX);
  ~HandoffThreads();
  HandoffThreads(const HandoffThreads&) = delete;
  HandoffThreads& operator=(const HandoffThreads&) = delete;

  // Runs the task on a thread of its own in its turn; dropped once the threads stop.
  void post(Task task, Turn turn = kServiceTurn);
  // Runs every task handed over before (and while) it waits, then ends the threads.
  void join();
  // Takes no more tasks: the threads end after the one each is running. For a call from one of
  // the threads' own tasks, which join() would wait for.
  void stop();
  std::size_t threadCount() const;
  // On one of the threads, whether the task it runs waited in line for it (behind its turn's
  // earlier tasks, or for a thread free); false elsewhere.
  static bool currentTaskWaited();

 private:
  struct Worker {
    std::binary_semaphore wake{0};
    Task task;  // empty when woken to end
    Turn turn = kServiceTurn;
    std::thread thread;
  };
  struct Line {
    std::deque<Task> waiting;
    std::size_t running = 0;
  };
  void run(Worker& worker);
  // With the mutex held: whether the turn may start another task now.
  bool mayRun(Turn turn, const Line& line) const;
  // With the mutex held: the next task for a thread that has just finished one, from the next
  // turn in line.
  bool takeNext(Task& task, Turn& turn);
  // With the mutex held: the turn is put in line if it has tasks it may start.
  void queueTurn(Turn turn, const Line& line);

  const std::size_t maxThreads_;
  const std::size_t perTurn_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> idle_;  // the last one is woken first
  std::map<Turn, Line> lines_;
  std::deque<Turn> inLine_;  // turns with a task they may start, each once
  bool ending_ = false;      // join: finish what was handed over, then end
  bool stopping_ = false;    // stop: run nothing more
};

}  // namespace qel
