#include "extension/endpointsecurity/HandoffThreads.h"

#include <algorithm>
#include <utility>

namespace qel {

HandoffThreads::HandoffThreads(std::size_t maxThreads)
    : maxThreads_(std::max<std::size_t>(1, maxThreads)) {}

HandoffThreads::~HandoffThreads() { join(); }

void HandoffThreads::post(Task task) {
  Worker* chosen = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (!idle_.empty() && !ending_) {
      chosen = idle_.back();
      idle_.pop_back();
      chosen->task = std::move(task);
    } else if (workers_.size() < maxThreads_ && !ending_) {
      auto worker = std::make_unique<Worker>();
      worker->task = std::move(task);
      auto* raw = worker.get();
      raw->thread = std::thread([this, raw] { run(*raw); });
      workers_.push_back(std::move(worker));
      return;
    } else {
      queued_.push_back(std::move(task));
      return;
    }
  }
  chosen->wake.release();
}

bool HandoffThreads::takeQueued(Task& task) {
  if (stopping_ || queued_.empty()) return false;
  task = std::move(queued_.front());
  queued_.pop_front();
  return true;
}

void HandoffThreads::run(Worker& worker) {
  Task task = std::move(worker.task);
  for (;;) {
    if (task) task();
    task = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (takeQueued(task)) continue;
      if (ending_ || stopping_) return;
      idle_.push_back(&worker);
    }
    worker.wake.acquire();
    task = std::move(worker.task);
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
    workers = std::move(workers_);
    workers_.clear();
  }
  for (auto& worker : workers)
    if (worker->thread.joinable()) worker->thread.join();
}

void HandoffThreads::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  queued_.clear();
  for (auto* idle : idle_) {
    idle->task = nullptr;
    idle->wake.release();
  }
  idle_.clear();
}

std::size_t HandoffThreads::threadCount() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

}  // namespace qel
