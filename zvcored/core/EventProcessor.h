#pragma once

#include <chrono>

namespace zv {

// What the rest of the core daemon sees of the manager that asks the event processing daemon
// to turn the event database's rows into events. The client item store sets its period from the
// configuration policy; the period lives in memory only.
class EventProcessor {
 public:
  virtual ~EventProcessor() = default;
  virtual void start() = 0;
  // The period of the repeating request.
  virtual std::chrono::duration<double> eventsInterval() const = 0;
  // Sets the period and re-arms the timer with it from now. Never fails: a period of no length
  // or less keeps the current one (with a line in the log), and one beyond the timer's longest
  // becomes that.
  virtual void updateEventsInterval(std::chrono::duration<double> interval) = 0;
};

}  // namespace zv
