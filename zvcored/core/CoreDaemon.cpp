#include "zvcored/core/CoreDaemon.h"

#include "base/config/names/MachServiceName.h"
#include "zvcored/core/StandInClientXPCInterface.h"
#include "zvcored/core/StandInCoreXPCInterface.h"

namespace zv {

CoreDaemon::Listeners CoreDaemon::makeListeners() {
  auto core = std::make_unique<XPCService>(
      MachServiceName::core(),
      std::static_pointer_cast<CoreXPCProtocol>(std::make_shared<StandInCoreXPCInterface>()),
      defaultRequirement());
  auto client = std::make_unique<XPCService>(
      MachServiceName::coreClient(),
      std::static_pointer_cast<ClientXPCProtocol>(std::make_shared<StandInClientXPCInterface>()),
      defaultRequirement());
  return {std::move(core), std::move(client)};
}

CoreDaemon::CoreDaemon() : CoreDaemon(makeListeners()) {}

CoreDaemon::CoreDaemon(Listeners listeners)
    : Daemon(std::move(listeners.first)), clientXpcService_(std::move(listeners.second)) {}

std::expected<void, platform::XpcError> CoreDaemon::start() {
  if (clientXpcService_)
    if (auto started = clientXpcService_->start(); !started) return started;
  return Daemon::start();
}

void CoreDaemon::stop() {
  if (clientXpcService_) clientXpcService_->stop();
  Daemon::stop();
}

}  // namespace zv
