#include "zvcored/core/EventProcessorManager.h"

#include <asio/bind_executor.hpp>

#include "base/config/names/Constants.h"
#include "base/config/names/MachServiceName.h"
#include "base/config/settings/TimingSettings.h"
#include "base/config/xpc/EventProcessorXPCProtocol.h"
#include "base/config/xpc/RemoteXPCService.h"
#include "zvcored/core/CoreRuntime.h"

namespace zv {

std::shared_ptr<EventProcessorManager> EventProcessorManager::make(asio::any_io_executor executor) {
  return std::shared_ptr<EventProcessorManager>(new EventProcessorManager(std::move(executor)));
}

std::shared_ptr<EventProcessorManager> EventProcessorManager::make() {
  return make(CoreRuntime::ownThread());
}

EventProcessorManager::EventProcessorManager(asio::any_io_executor executor)
    : strand_(asio::make_strand(std::move(executor))),
      timer_(strand_, TimingSettings::seconds(kIntervalSetting, kDefaultInterval)),
      logger_(std::string(Constants::ZVCore::bundleID), "eventprocessor") {}

void EventProcessorManager::start() {
  timer_.setEventHandler([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->tick();
  });
  timer_.resume();
}

void EventProcessorManager::tick() {
  const auto service =
      RemoteXPCService<EventProcessorXPCProtocol>::connect(MachServiceName::eventProcessor());
  logger_.info("Attempting to process events in the events database.");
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
