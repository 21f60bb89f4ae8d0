#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "enforcement/execution/jit/QELJITClock.h"
#include "platform/log/Logger.h"

namespace qel {

// A removal that runs once after a delay. Cancelling does not withdraw its timer: when that
// fires, it only logs.
class QELJITManageOperation : public std::enable_shared_from_this<QELJITManageOperation> {
 public:
  enum State : std::uint64_t { Executing = 1, Finished = 2, Cancelled = 4 };

  QELJITManageOperation(std::chrono::seconds delay, std::function<void()> block);

  // Starts the timer on the clock.
  void start(QELJITClock& clock);
  void cancel();

  std::uint64_t state() const { return state_; }
  bool isExecuting() const { return state_ & Executing; }
  bool isFinished() const { return state_ & Finished; }
  bool isCancelled() const { return state_ & Cancelled; }
  std::chrono::seconds delay() const { return delay_; }

 private:
  void fire();
  // Moves to the state unless already finished.
  void settle(std::uint64_t state);

  std::atomic<std::uint64_t> state_{0};
  const std::chrono::seconds delay_;
  std::function<void()> block_;
  platform::Logger log_{"com.velmora.qel", "jitmanager"};
};

}  // namespace qel
