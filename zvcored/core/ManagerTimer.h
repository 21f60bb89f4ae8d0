#pragma once

#include <asio/any_io_executor.hpp>
#include <functional>
#include <memory>

namespace zv {

// The timer of a manager's cycle (registration, task polling), where the interval is the
// cycle's state. Tests put a timer of their own in its place and fire it by hand.
class ManagerTimer {
 public:
  virtual ~ManagerTimer() = default;

  // Seconds between ticks.
  virtual double timeInterval() const = 0;
  // Re-arms: the next tick one new interval from now, then every interval.
  virtual void setTimeInterval(double seconds) = 0;
  virtual void setEventHandler(std::function<void()> handler) = 0;
  // The first tick one interval after the first resume.
  virtual void resume() = 0;

  // A repeating timer on the executor, created suspended.
  static std::unique_ptr<ManagerTimer> repeating(asio::any_io_executor executor, double seconds);
};

}  // namespace zv
