/*
 * Runs a handler periodically through a chain of single waits on an asio steady timer. The timer
 * object and its pending waits share one State, whose mutex guards the fields and the asio timer.
 * Each valid tick schedules the next wait first and then calls the handler, while a generation
 * number tells current waits from outdated ones. Ticks are measured from the planned time, not
 * from the handler's end, so the schedule does not drift.
 */
#include "base/triggers/RepeatingTimer.h"

#include <asio/steady_timer.hpp>
#include <atomic>
#include <cmath>
#include <mutex>

namespace zv {

namespace {

using Clock = std::chrono::steady_clock;

// Shared by the timers of the process and read in each tick; a held tick returns before starting
// another wait, which ends that timer's chain.
std::atomic<bool> ticksHeld{false};

// Not-a-number and non-positive periods tick without pause; absurdly long ones never tick.
Clock::duration period(std::chrono::duration<double> interval) {
  if (!(interval.count() > 0)) return Clock::duration::zero();
  if (interval > RepeatingTimer::kLongestInterval)
    return std::chrono::duration_cast<Clock::duration>(RepeatingTimer::kLongestInterval);
  return std::chrono::duration_cast<Clock::duration>(interval);
}

}  // namespace

struct RepeatingTimer::State {
  explicit State(asio::any_io_executor executor) : timer(std::move(executor)) {}

  mutable std::mutex mutex;
  asio::steady_timer timer;
  std::chrono::duration<double> interval{0};
  std::function<void()> handler;
  bool resumed = false;
  // Set by the first resume() and never cleared: from then on nextTick holds a real schedule,
  // which suspending leaves in place.
  bool armed = false;
  Clock::time_point nextTick;
  // Each wait carries the generation it started in; suspending, re-arming and releasing start a
  // new one, so a wait that completes afterwards is recognised as stale and does nothing.
  std::uint64_t generation = 0;

  // Called with the mutex held.
  void startWait(const std::shared_ptr<State>& self) {
    const auto waitGeneration = ++generation;
    timer.expires_at(nextTick);
    // The weak pointer lets the state die with its timer instead of being kept alive by a pending
    // wait.
    timer.async_wait([weak = std::weak_ptr<State>(self), waitGeneration](std::error_code error) {
      // Moving the expiry or cancelling ends a pending wait with an error. One already queued as
      // complete still arrives without error, and the generation check in tick catches it.
      if (error) return;
      if (const auto state = weak.lock()) state->tick(state, waitGeneration);
    });
  }

  void tick(const std::shared_ptr<State>& self, std::uint64_t waitGeneration) {
    std::function<void()> current;
    {
      std::lock_guard lock(mutex);
      if (waitGeneration != generation || !resumed || ticksHeld) return;
      const auto step = period(interval);
      const auto now = Clock::now();
      nextTick += step;
      if (nextTick <= now) {
        // Ticks missed while the handler or the executor was busy collapse into one.
        nextTick =
            step == Clock::duration::zero() ? now : nextTick + ((now - nextTick) / step + 1) * step;
      }
      startWait(self);
      current = handler;
    }
    // Called on a copy and without the mutex, so the handler may suspend, re-arm or replace itself
    // without deadlock.
    if (current) current();
  }
};

RepeatingTimer::RepeatingTimer(asio::any_io_executor executor,
                               std::chrono::duration<double> interval)
    : state_(std::make_shared<State>(std::move(executor))) {
  state_->interval = interval;
}

// Does not wait for a handler call already under way; it only keeps later ticks from calling it.
RepeatingTimer::~RepeatingTimer() {
  std::lock_guard lock(state_->mutex);
  state_->handler = nullptr;
  state_->resumed = false;
  ++state_->generation;
  state_->timer.cancel();
}

std::chrono::duration<double> RepeatingTimer::timeInterval() const {
  std::lock_guard lock(state_->mutex);
  return state_->interval;
}

void RepeatingTimer::setTimeInterval(std::chrono::duration<double> interval) {
  std::lock_guard lock(state_->mutex);
  state_->interval = interval;
  if (!state_->armed) return;
  state_->nextTick = Clock::now() + period(interval);
  // While suspended only nextTick moves; the wait itself starts with the next resume().
  if (state_->resumed) state_->startWait(state_);
}

std::function<void()> RepeatingTimer::eventHandler() const {
  std::lock_guard lock(state_->mutex);
  return state_->handler;
}

void RepeatingTimer::setEventHandler(std::function<void()> handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

void RepeatingTimer::resume() {
  std::lock_guard lock(state_->mutex);
  // A second resume() must not start another wait, and the schedule is left as it is.
  if (state_->resumed) return;
  state_->resumed = true;
  if (!state_->armed) {
    state_->armed = true;
    state_->nextTick = Clock::now() + period(state_->interval);
  }
  state_->startWait(state_);
}

void RepeatingTimer::holdAllTicks() { ticksHeld = true; }

void RepeatingTimer::suspend() {
  std::lock_guard lock(state_->mutex);
  if (!state_->resumed) return;
  state_->resumed = false;
  ++state_->generation;
  state_->timer.cancel();
}

}  // namespace zv
