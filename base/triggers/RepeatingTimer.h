#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace zv {

// Calls a handler again and again at a fixed period on an executor of the owner's choice (the
// strand of a manager that serialises its state). Created suspended; resume() and suspend() may
// be called any number of times in any order, and the timer may be destroyed in any state.
// Ticks run concurrently with the owner; the owner calls the operations from one serial
// context at a time. The executor's context must outlive the timer.
class RepeatingTimer {
 public:
  // The longest period the timer keeps; a longer one waits this long (a century).
  static constexpr std::chrono::duration<double> kLongestInterval =
      std::chrono::hours(24 * 365 * 100);

  RepeatingTimer(asio::any_io_executor executor, std::chrono::duration<double> interval);
  ~RepeatingTimer();
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  std::chrono::duration<double> timeInterval() const;
  // Re-arms at once: the next tick comes one new interval from now, then every new interval.
  // Neither resumes nor suspends. Before the first resume() it only sets the period.
  void setTimeInterval(std::chrono::duration<double> interval);

  std::function<void()> eventHandler() const;
  // The handler in place when a tick comes is the one called; none makes ticks do nothing.
  void setEventHandler(std::function<void()> handler);

  // The first resume() arms the timer: first tick one interval later. Later ones carry on with
  // the same schedule (a tick missed while suspended comes at once, once).
  void resume();
  void suspend();

  // From now on no repeating timer of the process calls its handler: a process that stops in
  // order starts no new work while the work under way finishes. There is no way back.
  static void holdAllTicks();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zv
