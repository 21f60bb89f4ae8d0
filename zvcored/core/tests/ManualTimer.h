#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "zvcored/core/ManagerTimer.h"

namespace core_tests {

// A manager's timer as a test holds it: the interval it was given and the handler it would
// call, fired by hand. Every interval set is recorded, an equal one too, since setting it
// re-arms the timer.
class ManualTimer : public zv::ManagerTimer {
 public:
  explicit ManualTimer(double initialInterval) : interval(initialInterval) {}

  double timeInterval() const override {
    std::lock_guard lock(mutex_);
    return interval;
  }
  void setTimeInterval(double seconds) override {
    std::lock_guard lock(mutex_);
    interval = seconds;
    intervalsSet.push_back(seconds);
  }
  void setEventHandler(std::function<void()> value) override {
    std::lock_guard lock(mutex_);
    handler = std::move(value);
  }
  void resume() override {
    std::lock_guard lock(mutex_);
    resumed = true;
  }

  // One tick, as the running timer would give it.
  void fire() {
    std::function<void()> current;
    {
      std::lock_guard lock(mutex_);
      current = handler;
    }
    if (current) current();
  }
  std::vector<double> intervals() const {
    std::lock_guard lock(mutex_);
    return intervalsSet;
  }

  double interval;
  std::function<void()> handler;
  bool resumed = false;
  std::vector<double> intervalsSet;

 private:
  mutable std::mutex mutex_;
};

}  // namespace core_tests
