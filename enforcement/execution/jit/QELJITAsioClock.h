#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "enforcement/execution/jit/QELJITClock.h"

namespace qel {

// Delayed work on steady timers served by a few worker threads of its own.
class QELJITAsioClock : public QELJITClock {
 public:
  explicit QELJITAsioClock(unsigned workers = 2);
  ~QELJITAsioClock() override;

  std::int64_t now() override;
  void runAfter(std::chrono::seconds delay, std::function<void()> work) override;

 private:
  // Shared with the workers, so that one of them may outlive this clock.
  std::shared_ptr<asio::io_context> context_ = std::make_shared<asio::io_context>();
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
};

}  // namespace qel
