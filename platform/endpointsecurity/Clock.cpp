/*
 * Runs tasks at their due times, either on SteadyClock's own thread or on the thread that advances
 * a FakeClock. Both keep their tasks in a TaskSchedule guarded by the clock's mutex and release
 * that mutex while a task runs, so a task may call runAt() on the same clock.
 */
#include "platform/endpointsecurity/Clock.h"

#include <utility>

namespace platform::es {

void TaskSchedule::add(Clock::TimePoint when, Clock::Task task) {
  entries_.push(Entry{when, nextOrder_++, std::move(task)});
}

Clock::Task TaskSchedule::take() {
  // The queue offers only const access to its top; ordering reads only the time and order,
  // so moving the task out just before the pop is safe.
  Clock::Task task = std::move(const_cast<Entry&>(entries_.top()).task);
  entries_.pop();
  return task;
}

SteadyClock::SteadyClock() : thread_([this] { run(); }) {}

// A task already running finishes first, and those still waiting are dropped. A task must not
// destroy its own clock, since the thread would join itself.
SteadyClock::~SteadyClock() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void SteadyClock::runAt(TimePoint when, Task task) {
  bool earliest = false;
  {
    std::lock_guard lock(mutex_);
    // A later task needs no wake-up, as the thread already wakes for an earlier one.
    earliest = schedule_.empty() || when < schedule_.earliest();
    schedule_.add(when, std::move(task));
  }
  if (earliest) wake_.notify_all();
}

void SteadyClock::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (schedule_.empty()) {
      wake_.wait(lock);
      continue;
    }
    if (schedule_.earliest() > now()) {
      wake_.wait_until(lock, schedule_.earliest());
      continue;
    }
    auto task = schedule_.take();
    lock.unlock();
    task();
    lock.lock();
  }
}

FakeClock::FakeClock(TimePoint start) : now_(start) {}

Clock::TimePoint FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void FakeClock::runAt(TimePoint when, Task task) {
  std::lock_guard lock(mutex_);
  schedule_.add(when, std::move(task));
}

void FakeClock::advance(std::chrono::nanoseconds by) { advanceTo(now() + by); }

void FakeClock::advanceTo(TimePoint when) {
  std::unique_lock lock(mutex_);
  while (!schedule_.empty() && schedule_.earliest() <= when) {
    // A task scheduled in the past runs without turning the clock back. Tasks added by a running
    // task also run in this loop if they fall due by the target time.
    if (schedule_.earliest() > now_) now_ = schedule_.earliest();
    auto task = schedule_.take();
    lock.unlock();
    task();
    lock.lock();
  }
  if (when > now_) now_ = when;
}

std::size_t FakeClock::pendingTasks() const {
  std::lock_guard lock(mutex_);
  return schedule_.size();
}

}  // namespace platform::es
