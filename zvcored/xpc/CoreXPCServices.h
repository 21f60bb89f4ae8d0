#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>

#include "base/config/settings/AgentConfiguration.h"
#include "zvcored/clientitems/ClientItemManager.h"
#include "zvcored/core/LogManager.h"
#include "zvcored/registration/RegistrationManager.h"
#include "zvcored/tasks/schedules/TaskManager.h"

namespace zv {

// What the core daemon's two services forward their calls to, and where each call runs as its
// own task. The daemon takes them from its container; tests give their own.
struct CoreXPCServices {
  std::shared_ptr<AgentConfiguration> agentConfiguration;
  std::shared_ptr<RegistrationManager> registrationManager;
  std::shared_ptr<ClientItemManager> clientItemManager;
  std::shared_ptr<LogManager> logManager;
  std::shared_ptr<tasks::TaskManager> taskManager;
  asio::any_io_executor executor;

  // The container's shared instances, with the service-call pool as the executor.
  static CoreXPCServices fromContainer();
};

}  // namespace zv
