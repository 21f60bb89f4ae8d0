#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/config/xpc/RemoteXPCService.h"
#include "base/triggers/RepeatingTimer.h"
#include "platform/log/Logger.h"
#include "zvcored/core/EventProcessor.h"

namespace zv {

// Asks the event processing daemon to process its events once per interval (300 s unless the
// timing settings say otherwise), the first time one interval after start(), each time over a
// new connection. The answer is only logged; a failure waits for the next interval. The client
// item store changes the interval from its configuration policy: the timer is re-armed from
// that moment, and the value is kept in memory only, so a restart brings the default back.
class EventProcessorManager : public EventProcessor,
                              public std::enable_shared_from_this<EventProcessorManager> {
 public:
  static constexpr std::chrono::seconds kDefaultInterval{300};
  static constexpr std::string_view kIntervalSetting = "eventProcessingInterval";

  // Serialised on a strand of the executor (a thread of its own unless a test gives another).
  static std::shared_ptr<EventProcessorManager> make(asio::any_io_executor executor);
  static std::shared_ptr<EventProcessorManager> make();

  EventProcessorManager(const EventProcessorManager&) = delete;
  EventProcessorManager& operator=(const EventProcessorManager&) = delete;

  void start() override;
  std::chrono::duration<double> eventsInterval() const override;
  void updateEventsInterval(std::chrono::duration<double> interval) override;

 private:
  explicit EventProcessorManager(asio::any_io_executor executor);
  void tick();
  void logReply(const XPCResult<bool>& processed) const;

  asio::strand<asio::any_io_executor> strand_;
  RepeatingTimer timer_;
  platform::Logger logger_;
  // The period as last set; the timer itself is only touched on the strand.
  mutable std::mutex mutex_;
  std::chrono::duration<double> interval_;
};

}  // namespace zv
