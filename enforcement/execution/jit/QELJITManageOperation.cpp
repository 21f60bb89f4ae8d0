/*
 * Runs a block after a delay unless cancelled first, with an atomic state deciding between the
 * two.
 */
#include "enforcement/execution/jit/QELJITManageOperation.h"

namespace qel {

QELJITManageOperation::QELJITManageOperation(std::chrono::seconds delay,
                                             std::function<void()> block)
    : delay_(delay), block_(std::move(block)) {}

void QELJITManageOperation::start(QELJITClock& clock) {
  if (isFinished()) return;
  state_ = Executing;
  // The callback's strong reference keeps the operation alive until its timer fires, even when
  // nobody else holds it.
  clock.runAfter(delay_, [self = shared_from_this()] { self->fire(); });
}

void QELJITManageOperation::fire() {
  log_.debug("{} - dispatched...", __func__);
  if (isFinished()) return;  // cancelled while the timer ran
  log_.debug("{} - preparing to run block...", __func__);
  if (block_) block_();
  log_.debug("{} - completed block...", __func__);
  settle(Finished);
}

void QELJITManageOperation::cancel() { settle(Finished | Cancelled); }

void QELJITManageOperation::settle(std::uint64_t state) {
  auto current = state_.load();
  // The first finish wins: after a cancel during the block, the state stays 6 (Finished and
  // Cancelled).
  while (!(current & Finished) && !state_.compare_exchange_weak(current, state)) {
  }
}

}  // namespace qel
