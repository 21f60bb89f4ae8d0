#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace qel {

// A small timer on an executor (a strand when its block must run serially), used for polling.
// It fires first at the start time (none: now) and then every interval, or once when oneShot
// is set, after which it is no longer valid. The leeway is kept; Asio fires as close to time
// as it can. The block runs on the executor with the timer; the executor's context must
// outlive the timer.
class QELDispatchTimer : public std::enable_shared_from_this<QELDispatchTimer> {
 public:
  using Clock = std::chrono::steady_clock;
  using Block = std::function<void(QELDispatchTimer&)>;

  static std::shared_ptr<QELDispatchTimer> create(std::optional<Clock::time_point> startTime,
                                                  double interval, double leeway, bool oneShot,
                                                  asio::any_io_executor queue, Block block);
  ~QELDispatchTimer();
  QELDispatchTimer(const QELDispatchTimer&) = delete;
  QELDispatchTimer& operator=(const QELDispatchTimer&) = delete;

  void start();
  void cancel();
  bool isValid() const;

  std::chrono::nanoseconds interval() const { return interval_; }
  std::chrono::nanoseconds leeway() const { return leeway_; }
  bool oneShot() const { return oneShot_; }

  struct Private {};
  QELDispatchTimer(Private, std::optional<Clock::time_point> startTime, double interval,
                   double leeway, bool oneShot, asio::any_io_executor queue, Block block);

 private:
  void arm(Clock::time_point when);

  std::optional<Clock::time_point> startTime_;
  std::chrono::nanoseconds interval_;
  std::chrono::nanoseconds leeway_;
  bool oneShot_;
  Block block_;
  mutable std::mutex mutex_;
  asio::steady_timer timer_;
  bool cancelled_ = false;
};

}  // namespace qel
