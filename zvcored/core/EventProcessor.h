#pragma once

namespace zv {

// What the rest of the core daemon sees of the manager that asks the event processing daemon
// to turn the event database's rows into events.
class EventProcessor {
 public:
  virtual ~EventProcessor() = default;
  virtual void start() = 0;
};

}  // namespace zv
