#include "zvcored/registration/RegistrationTimer.h"

#include "base/triggers/RepeatingTimer.h"

namespace zv {
namespace {

class RepeatingRegistrationTimer final : public RegistrationTimer {
 public:
  RepeatingRegistrationTimer(asio::any_io_executor executor, double seconds)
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

std::unique_ptr<RegistrationTimer> RegistrationTimer::repeating(asio::any_io_executor executor,
                                                                double seconds) {
  return std::make_unique<RepeatingRegistrationTimer>(std::move(executor), seconds);
}

}  // namespace zv
