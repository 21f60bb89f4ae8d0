#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/config/util/DelayedTask.h"
#include "base/triggers/FixedScheduleEnvironment.h"
#include "zvcored/tasks/schedules/TimedTasks.h"

namespace schedules_tests {

// Timed tasks on a fixed schedule environment whose clock the test moves by hand. A task whose
// time has come when it starts runs at once, on the starting thread; the others run when the
// test moves the clock past their time, earliest first, on the test's thread. Waits are capped
// as the real timers cap them.
class ManualTimedTasks final : public zv::tasks::TimedTasks {
 public:
  explicit ManualTimedTasks(zv::FixedScheduleEnvironment& environment)
      : environment_(environment) {}

  std::shared_ptr<zv::tasks::TimedTask> start(double seconds,
                                              std::function<void()> operation) override {
    const auto due = environment_.now() + std::chrono::duration_cast<std::chrono::microseconds>(
                                              zv::delayDuration(seconds));
    auto task = std::make_shared<Task>(due, std::move(operation));
    if (due <= environment_.now()) {
      task->fire();
      return task;
    }
    std::lock_guard lock(mutex_);
    waiting_.push_back(task);
    return task;
  }

  // Moves the clock on, running each task whose time comes on the way at its time.
  void advance(std::chrono::microseconds by) { advanceTo(environment_.now() + by); }
  void advanceTo(zv::Instant time) {
    for (;;) {
      std::shared_ptr<Task> next;
      {
        std::lock_guard lock(mutex_);
        std::erase_if(waiting_, [](const auto& task) { return task->isCancelled(); });
        const auto earliest = std::ranges::min_element(
            waiting_, [](const auto& a, const auto& b) { return a->due < b->due; });
        if (earliest == waiting_.end() || (*earliest)->due > time) break;
        next = *earliest;
        waiting_.erase(earliest);
      }
      if (next->due > environment_.now()) environment_.setNow(next->due);
      next->fire();
    }
    environment_.setNow(time);
  }

  // The times of the tasks still waiting, earliest first.
  std::vector<zv::Instant> waiting() {
    std::lock_guard lock(mutex_);
    std::vector<zv::Instant> times;
    for (const auto& task : waiting_)
      if (!task->isCancelled()) times.push_back(task->due);
    std::ranges::sort(times);
    return times;
  }

 private:
  struct Task final : zv::tasks::TimedTask {
    Task(zv::Instant due, std::function<void()> operation)
        : due(due), operation(std::move(operation)) {}
    void cancel() override { cancelled = true; }
    bool isCancelled() const override { return cancelled; }
    void fire() {
      if (!cancelled) operation();
    }

    const zv::Instant due;
    std::function<void()> operation;
    std::atomic<bool> cancelled{false};
  };

  zv::FixedScheduleEnvironment& environment_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Task>> waiting_;
};

}  // namespace schedules_tests
