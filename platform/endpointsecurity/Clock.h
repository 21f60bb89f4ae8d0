#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace platform::es {

// The time that message deadlines are measured in, and a place to run short tasks at a given
// time. Tasks run on the clock's own thread (or, for the fake clock, on the thread that moves
// it), in time order, one at a time: they must never wait on anything slow.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Task = std::function<void()>;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual void runAt(TimePoint when, Task task) = 0;
};

// Tasks waiting for their time, earliest first (ties in the order given).
class TaskSchedule {
 public:
  void add(Clock::TimePoint when, Clock::Task task);
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  Clock::TimePoint earliest() const { return entries_.top().when; }
  // Removes and returns the earliest task.
  Clock::Task take();

 private:
  struct Entry {
    Clock::TimePoint when;
    std::uint64_t order;
    Clock::Task task;
    bool operator>(const Entry& other) const {
      return when != other.when ? when > other.when : order > other.order;
    }
  };
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> entries_;
  std::uint64_t nextOrder_ = 0;
};

// The machine's monotonic clock with one thread that runs the tasks.
class SteadyClock final : public Clock {
 public:
  SteadyClock();
  ~SteadyClock() override;
  SteadyClock(const SteadyClock&) = delete;
  SteadyClock& operator=(const SteadyClock&) = delete;

  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  void runAt(TimePoint when, Task task) override;

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  TaskSchedule schedule_;
  bool stopping_ = false;
  std::thread thread_;
};

// A clock that moves only when told: advancing it runs every task that falls due, in time
// order, on the advancing thread, with now() reading each task's time while it runs.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::hours(1)));

  TimePoint now() const override;
  void runAt(TimePoint when, Task task) override;
  void advance(std::chrono::nanoseconds by);
  void advanceTo(TimePoint when);
  std::size_t pendingTasks() const;

 private:
  mutable std::mutex mutex_;
  TimePoint now_;
  TaskSchedule schedule_;
};

}  // namespace platform::es
