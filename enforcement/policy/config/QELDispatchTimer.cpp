/*
 * Runs a block on an Asio timer, once or repeatedly: start() arms the first wait, and a wait that
 * ends normally runs the block and, unless one-shot, arms the next. The mutex guards the cancelled
 * flag and the timer but is not held while the block runs, so the block may cancel the timer it is
 * given. Cancelling is final, because arm() returns once the flag is set.
 */
#include "enforcement/policy/config/QELDispatchTimer.h"

#include "enforcement/policy/log/LogMessage.h"

namespace qel {
namespace {

std::chrono::nanoseconds nanoseconds(double seconds) {
  // Negative lengths become zero: -2.5 gives 0 ns, 0.25 gives 250000000 ns.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds < 0 ? 0 : seconds));
}

}  // namespace

std::shared_ptr<QELDispatchTimer> QELDispatchTimer::create(
    std::optional<Clock::time_point> startTime, double interval, double leeway, bool oneShot,
    asio::any_io_executor queue, Block block) {
  return std::make_shared<QELDispatchTimer>(Private{}, startTime, interval, leeway, oneShot,
                                            std::move(queue), std::move(block));
}

QELDispatchTimer::QELDispatchTimer(Private, std::optional<Clock::time_point> startTime,
                                   double interval, double leeway, bool oneShot,
                                   asio::any_io_executor queue, Block block)
    : startTime_(startTime),
      interval_(nanoseconds(interval)),
      leeway_(nanoseconds(leeway)),
      oneShot_(oneShot),
      block_(std::move(block)),
      timer_(std::move(queue)) {}

QELDispatchTimer::~QELDispatchTimer() {
  logMessage(kLogDebug, stdout, "QELDispatchTimer dealloc called");
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  timer_.cancel();
}

void QELDispatchTimer::start() { arm(startTime_.value_or(Clock::now())); }

void QELDispatchTimer::arm(Clock::time_point when) {
  std::lock_guard lock(mutex_);
  if (cancelled_) return;
  timer_.expires_at(when);
  // The pending wait holds the timer weakly, so releasing the timer ends it.
  timer_.async_wait([weak = weak_from_this(), when](const std::error_code& error) {
    auto self = weak.lock();
    // A wait may already have completed without error when cancel() is called, so the flag is
    // checked too.
    if (error || !self || !self->isValid()) return;
    // Cancelled before the block, which therefore sees isValid() as false.
    if (self->oneShot_) self->cancel();
    if (self->block_) self->block_(*self);
    // Counted from the planned time, so the block's duration causes no drift: due at 10 s with a 2
    // s interval, the next is 12 s even if the block took 0.5 s. The 1 ns minimum makes the time
    // advance.
    if (!self->oneShot_) self->arm(when + std::max(self->interval_, std::chrono::nanoseconds(1)));
  });
}

void QELDispatchTimer::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  timer_.cancel();
}

bool QELDispatchTimer::isValid() const {
  std::lock_guard lock(mutex_);
  return !cancelled_;
}

}  // namespace qel
