/*
 * Runs delayed work as timers on a shared io_context served by a few threads, and reads wall time
 * apart from them.
 */
#include "enforcement/execution/jit/QELJITAsioClock.h"

#include <asio/steady_timer.hpp>
#include <memory>

namespace qel {

QELJITAsioClock::QELJITAsioClock(unsigned workers) : guard_(context_->get_executor()) {
  for (unsigned i = 0; i < workers; ++i)
    workers_.emplace_back([context = context_] { context->run(); });
}

QELJITAsioClock::~QELJITAsioClock() {
  guard_.reset();
  context_->stop();
  for (auto& worker : workers_) {
    // The last owner may let go on one of the workers themselves.
    if (worker.get_id() == std::this_thread::get_id())
      worker.detach();
    else
      worker.join();
  }
}

std::int64_t QELJITAsioClock::now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void QELJITAsioClock::runAfter(std::chrono::seconds delay, std::function<void()> work) {
  // The handler holds the timer itself: destroyed at the end of this call, it would cancel the
  // wait, and the work would be skipped with an error.
  auto timer = std::make_shared<asio::steady_timer>(*context_, delay);
  timer->async_wait([timer, work = std::move(work)](const std::error_code& error) {
    if (!error) work();
  });
}

}  // namespace qel
