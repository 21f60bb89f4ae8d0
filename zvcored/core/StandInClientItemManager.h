#pragma once

#include <memory>

#include "base/config/settings/AgentConfiguration.h"
#include "zvcored/core/EventProcessor.h"

namespace zv {

// STAND-IN for the client item manager, until the client item store is built: it opens no
// database, keeps no items and starts no synchronisation, so that start-up runs its steps in
// their order.
class StandInClientItemManager {
 public:
  StandInClientItemManager(std::shared_ptr<AgentConfiguration> agentConfiguration,
                           std::shared_ptr<EventProcessor> eventProcessor)
      : agentConfiguration_(std::move(agentConfiguration)),
        eventProcessor_(std::move(eventProcessor)) {}

  void updateDatabaseIfNeeded() {}
  void start() {}

 private:
  std::shared_ptr<AgentConfiguration> agentConfiguration_;
  std::shared_ptr<EventProcessor> eventProcessor_;
};

}  // namespace zv
