/*
 * Collects the daemon's managers from its container, each resolved by its own key, and adds the
 * service-call pool's executor. The designated initializers must follow the declaration order of
 * the struct, so a new field takes the same place in both.
 */
#include "zvcored/xpc/CoreXPCServices.h"

#include "zvcored/core/CoreRuntime.h"
#include "zvcored/core/CoreServices.h"

namespace zv {

CoreXPCServices CoreXPCServices::fromContainer() {
  auto& container = coreContainer();
  return {
      .agentConfiguration =
          container.resolve<AgentConfiguration>(CoreServiceKey::agentConfiguration),
      .registrationManager =
          container.resolve<RegistrationManager>(CoreServiceKey::registrationManager),
      .clientItemManager = container.resolve<ClientItemManager>(CoreServiceKey::clientItemManager),
      .logManager = container.resolve<LogManager>(CoreServiceKey::logManager),
      .taskManager = container.resolve<tasks::TaskManager>(CoreServiceKey::taskManager),
      .executor = CoreRuntime::serviceCalls().get_executor(),
  };
}

}  // namespace zv
