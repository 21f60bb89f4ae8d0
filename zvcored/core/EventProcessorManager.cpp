/*
 * Sends a repeating request to the event processing daemon and logs the answer. The timer, its
 * ticks and the replies are all handled on one strand, so they need no lock among themselves. The
 * interval is also kept in a copy under a mutex, which lets other threads read and set it without
 * waiting for the strand.
 */
#include "zvcored/core/EventProcessorManager.h"

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>

#include "base/config/names/Constants.h"
#include "base/config/names/MachServiceName.h"
#include "base/config/settings/TimingSettings.h"
#include "base/config/xpc/EventProcessorXPCProtocol.h"
#include "base/config/xpc/RemoteXPCService.h"
#include "zvcored/core/CoreRuntime.h"

namespace zv {

// The constructor is private, so make_shared cannot reach it. The object must be owned by a
// shared_ptr, because start() and the other steps call shared_from_this().
std::shared_ptr<EventProcessorManager> EventProcessorManager::make(asio::any_io_executor executor) {
  return std::shared_ptr<EventProcessorManager>(new EventProcessorManager(std::move(executor)));
}

std::shared_ptr<EventProcessorManager> EventProcessorManager::make() {
  return make(CoreRuntime::ownThread());
}

// The order of the members matters: the timer needs the strand, and the interval is read back from
// the timer.
EventProcessorManager::EventProcessorManager(asio::any_io_executor executor)
    : strand_(asio::make_strand(std::move(executor))),
      timer_(strand_, TimingSettings::seconds(kIntervalSetting, kDefaultInterval)),
      logger_(std::string(Constants::ZVCore::bundleID), "eventprocessor"),
      interval_(timer_.timeInterval()) {}

void EventProcessorManager::start() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    // The timer is a member of the manager, so a strong pointer in its handler would keep both
    // alive for good.
    self->timer_.setEventHandler([weak = std::weak_ptr<EventProcessorManager>(self)] {
      if (auto manager = weak.lock()) manager->tick();
    });
    self->timer_.resume();
  });
}

std::chrono::duration<double> EventProcessorManager::eventsInterval() const {
  std::lock_guard lock(mutex_);
  return interval_;
}

// A period of no length would make the timer fire without pause, so it is refused; the caller
// (the client item store on its own strand) never waits for the re-arming.
void EventProcessorManager::updateEventsInterval(std::chrono::duration<double> interval) {
  // Written as a negation so that NaN is refused too, as it compares false with everything. The
  // message reads the current period through its own lock, so it has to come before the lock
  // below.
  if (!(interval.count() > 0)) {
    logger_.error("Events interval of {} s refused; the period stays {} s.", interval.count(),
                  eventsInterval().count());
    return;
  }
  const auto period = std::min(interval, RepeatingTimer::kLongestInterval);
  {
    std::lock_guard lock(mutex_);
    // An unchanged period leaves the timer alone; re-arming it each time the same policy arrives
    // would keep pushing the next request back.
    if (period == interval_) return;
    interval_ = period;
  }
  logger_.info("Events interval set to {} s.", period.count());
  asio::dispatch(strand_,
                 [self = shared_from_this(), period] { self->timer_.setTimeInterval(period); });
}

void EventProcessorManager::tick() {
  const auto service =
      RemoteXPCService<EventProcessorXPCProtocol>::connect(MachServiceName::eventProcessor());
  logger_.info("Attempting to process events in the events database.");
  // The reply handler holds the manager strongly, so it still exists when the answer arrives.
  service.withValueCompletion<bool>(
      [](auto& proxy, auto completion) {
        proxy.call(&EventProcessorXPCProtocol::processEvents, completion);
      },
      asio::bind_executor(strand_, [self = shared_from_this()](XPCResult<bool> processed) {
        self->logReply(processed);
      }));
}

void EventProcessorManager::logReply(const XPCResult<bool>& processed) const {
  if (!processed) {
    logger_.error("{}", processed.error().description);
    return;
  }
  if (processed.value())
    logger_.debug("At least one event was processed");
  else
    logger_.debug("No events were processed");
}

}  // namespace zv
