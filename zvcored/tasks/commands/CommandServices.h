#pragma once

#include <functional>
#include <memory>

#include "base/config/settings/AgentConfiguration.h"
#include "base/server/events/EventTransporter.h"
#include "zvcored/clientitems/ClientItemManager.h"
#include "zvcored/clientitems/ServiceAccountProvisioning.h"
#include "zvcored/registration/RegistrationManager.h"

namespace zv::tasks {

// What the commands use of the rest of the core daemon. Each is looked up when a command uses
// it, not when the factory is made, since the client item store's own neighbours make commands
// too; one that gives nothing fails the command that needs it.
struct CommandServices {
  std::function<std::shared_ptr<ClientItemManager>()> clientItems;
  std::function<std::shared_ptr<RegistrationManager>()> registration;
  std::function<std::shared_ptr<ServiceAccountProvisioning>()> serviceAccount;
  std::function<std::shared_ptr<AgentConfiguration>()> configuration;
  // Where the inventory commands send their events.
  std::function<std::shared_ptr<EventTransporter>()> eventTransport;

  std::shared_ptr<ClientItemManager> clientItemManager() const {
    return clientItems ? clientItems() : nullptr;
  }
  std::shared_ptr<RegistrationManager> registrationManager() const {
    return registration ? registration() : nullptr;
  }
  std::shared_ptr<ServiceAccountProvisioning> serviceAccountProvisioning() const {
    return serviceAccount ? serviceAccount() : nullptr;
  }
  std::shared_ptr<AgentConfiguration> agentConfiguration() const {
    return configuration ? configuration() : nullptr;
  }
  std::shared_ptr<EventTransporter> eventTransporter() const {
    return eventTransport ? eventTransport() : nullptr;
  }
};

}  // namespace zv::tasks
