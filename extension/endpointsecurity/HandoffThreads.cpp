/*
 * Runs posted tasks on a growing set of threads, sharing them out between turns. post() either
 * gives a task directly to an idle or new thread or leaves it in its turn's line; run() is each
 * thread's loop, which finishes a task, asks takeNext() for a waiting one and goes idle only when
 * there is none. One mutex guards the lines, the idle list and both end flags, while tasks
 * themselves run outside it.
 */
#include "extension/endpointsecurity/HandoffThreads.h"

#include <algorithm>
#include <utility>

namespace qel {
namespace {

// Set by run() around each task, so currentTaskWaited() needs no lock and reads false on a thread
// that is not one of these.
thread_local bool taskWaited = false;

}  // namespace

HandoffThreads::HandoffThreads(std::size_t maxThreads, std::size_t perTurn)
    : maxThreads_(std::max<std::size_t>(1, maxThreads)),
      perTurn_(std::max<std::size_t>(1, perTurn)) {}

HandoffThreads::~HandoffThreads() { join(); }

bool HandoffThreads::mayRun(Turn turn, const Line& line) const {
  return turn == kServiceTurn || line.running < perTurn_;
}

void HandoffThreads::queueTurn(Turn turn, const Line& line) {
  if (line.waiting.empty() || !mayRun(turn, line)) return;
  if (std::find(inLine_.begin(), inLine_.end(), turn) == inLine_.end()) inLine_.push_back(turn);
}

void HandoffThreads::post(Task task, Turn turn) {
  Worker* chosen = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    auto& line = lines_[turn];
    // Behind the turn's own waiting tasks, or past its share of the threads, it waits.
    if (!line.waiting.empty() || !mayRun(turn, line) || ending_ ||
        (idle_.empty() && workers_.size() >= maxThreads_)) {
      line.waiting.push_back(std::move(task));
      queueTurn(turn, line);
      return;
    }
    // Counted under the mutex before the task starts, so the next post() already sees the share as
    // used: with perTurn 2, a user's third task waits.
    ++line.running;
    if (idle_.empty()) {
      auto worker = std::make_unique<Worker>();
      worker->task = std::move(task);
      worker->turn = turn;
      auto* raw = worker.get();
      raw->thread = std::thread([this, raw] { run(*raw); });
      workers_.push_back(std::move(worker));
      return;
    }
    chosen = idle_.back();
    idle_.pop_back();
    chosen->task = std::move(task);
    chosen->turn = turn;
  }
  // The thread has left idle_, so no other post() can overwrite its task before it wakes.
  chosen->wake.release();
}

bool HandoffThreads::takeNext(Task& task, Turn& turn) {
  if (stopping_) return false;
  while (!inLine_.empty()) {
    const auto next = inLine_.front();
    inLine_.pop_front();
    const auto line = lines_.find(next);
    if (line == lines_.end() || line->second.waiting.empty() || !mayRun(next, line->second))
      continue;
    task = std::move(line->second.waiting.front());
    line->second.waiting.pop_front();
    ++line->second.running;
    turn = next;
    queueTurn(next, line->second);  // at the back: every other turn waiting goes first
    return true;
  }
  return false;
}

void HandoffThreads::run(Worker& worker) {
  Task task = std::move(worker.task);
  Turn turn = worker.turn;
  bool waited = false;  // handed over as it was posted
  for (;;) {
    taskWaited = waited;
    if (task) task();
    taskWaited = false;
    // Frees what the task captured before the mutex is taken: a captured object's destructor may
    // call post(), which would deadlock under the lock.
    task = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (const auto line = lines_.find(turn); line != lines_.end()) {
        --line->second.running;
        queueTurn(turn, line->second);
        if (line->second.running == 0 && line->second.waiting.empty()) lines_.erase(line);
      }
      waited = takeNext(task, turn);
      if (waited) continue;
      if (ending_ || stopping_) return;
      // A post() may release the semaphore before acquire() is reached below; the semaphore keeps
      // that release, so the wake-up is not lost.
      idle_.push_back(&worker);
    }
    worker.wake.acquire();
    task = std::move(worker.task);
    turn = worker.turn;
    waited = false;
    if (!task) return;
  }
}

void HandoffThreads::join() {
  std::vector<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
    // Busy threads see the flag when their task returns; idle ones are woken empty-handed.
    for (auto* idle : idle_) {
      idle->task = nullptr;
      idle->wake.release();
    }
    idle_.clear();
    // Moved out so that the threads are joined without the mutex, which each needs to finish its
    // loop.
    workers = std::move(workers_);
    workers_.clear();
  }
  for (auto& worker : workers)
    if (worker->thread.joinable()) worker->thread.join();
}

void HandoffThreads::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  for (auto& [turn, line] : lines_) line.waiting.clear();
  inLine_.clear();
  for (auto* idle : idle_) {
    idle->task = nullptr;
    idle->wake.release();
  }
  idle_.clear();
}

bool HandoffThreads::currentTaskWaited() { return taskWaited; }

std::size_t HandoffThreads::threadCount() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

}  // namespace qel
