#pragma once

#include <memory>

#include "base/config/settings/AgentConfiguration.h"
#include "zvcored/clientitems/ClientItemManager.h"

namespace zv {

// STAND-IN for the registration manager, until registration is built: start() arms nothing.
class StandInRegistrationManager {
 public:
  StandInRegistrationManager(std::shared_ptr<AgentConfiguration> agentConfiguration,
                             std::shared_ptr<ClientItemManager> clientItemManager)
      : agentConfiguration_(std::move(agentConfiguration)),
        clientItemManager_(std::move(clientItemManager)) {}

  void start() {}

 private:
  std::shared_ptr<AgentConfiguration> agentConfiguration_;
  std::shared_ptr<ClientItemManager> clientItemManager_;
};

}  // namespace zv
