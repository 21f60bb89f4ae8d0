/*
 * Implements the manager timer by handing each call to a RepeatingTimer, with plain seconds turned
 * into chrono durations on the way in and back on the way out.
 */
#include "zvcored/core/ManagerTimer.h"

#include "base/triggers/RepeatingTimer.h"

namespace zv {
namespace {

class RepeatingManagerTimer final : public ManagerTimer {
 public:
  // The duration counts in double, so fractions survive: 0.5 is handed on as half a second, not
  // cut to 0.
  RepeatingManagerTimer(asio::any_io_executor executor, double seconds)
      : timer_(std::move(executor), std::chrono::duration<double>(seconds)) {}

  double timeInterval() const override { return timer_.timeInterval().count(); }
  void setTimeInterval(double seconds) override {
    timer_.setTimeInterval(std::chrono::duration<double>(seconds));
  }
  void setEventHandler(std::function<void()> handler) override {
    timer_.setEventHandler(std::move(handler));
  }
  void resume() override { timer_.resume(); }

 private:
  RepeatingTimer timer_;
};

}  // namespace

// The caller owns the timer alone, through the interface.
std::unique_ptr<ManagerTimer> ManagerTimer::repeating(asio::any_io_executor executor,
                                                      double seconds) {
  return std::make_unique<RepeatingManagerTimer>(std::move(executor), seconds);
}

}  // namespace zv
