#include "zvcored/core/CoreServices.h"

#include "base/config/names/Constants.h"
#include "base/config/settings/AgentConfiguration.h"
#include "platform/log/Logger.h"
#include "zvcored/core/EventProcessorManager.h"
#include "zvcored/core/LogManager.h"
#include "zvcored/core/StandInClientItemManager.h"
#include "zvcored/core/StandInRegistrationManager.h"
#include "zvcored/core/StandInTaskManager.h"

namespace zv {
namespace {

using Lifetime = DependencyContainer::Lifetime;

void registerCoreServices(DependencyContainer& container) {
  container.registerService<platform::Logger>(
      std::string(CoreServiceKey::logger), Lifetime::newEachTime, [] {
        return std::make_shared<platform::Logger>(std::string(Constants::ZVCore::bundleID),
                                                  "zvcored");
      });
  container.registerService<AgentConfiguration>(
      std::string(CoreServiceKey::agentConfiguration), Lifetime::newEachTime, [] {
        // The process-wide configuration is never destroyed: the container only lends it.
        return std::shared_ptr<AgentConfiguration>(&AgentConfiguration::shared(),
                                                   [](AgentConfiguration*) {});
      });
  container.registerService<EventProcessor>(std::string(CoreServiceKey::eventProcessor),
                                            Lifetime::onePerProcess,
                                            [] { return EventProcessorManager::make(); });
  container.registerService<StandInClientItemManager>(
      std::string(CoreServiceKey::clientItemManager), Lifetime::onePerProcess, [&container] {
        return std::make_shared<StandInClientItemManager>(
            container.resolve<AgentConfiguration>(CoreServiceKey::agentConfiguration),
            container.resolve<EventProcessor>(CoreServiceKey::eventProcessor));
      });
  container.registerService<StandInRegistrationManager>(
      std::string(CoreServiceKey::registrationManager), Lifetime::keptAfterFirstUse, [&container] {
        return std::make_shared<StandInRegistrationManager>(
            container.resolve<AgentConfiguration>(CoreServiceKey::agentConfiguration),
            container.resolve<StandInClientItemManager>(CoreServiceKey::clientItemManager));
      });
  container.registerService<StandInTaskManager>(std::string(CoreServiceKey::taskManager),
                                                Lifetime::newEachTime,
                                                [] { return StandInTaskManager::shared(); });
  container.registerService<LogManager>(std::string(CoreServiceKey::logManager),
                                        Lifetime::keptAfterFirstUse,
                                        [] { return std::make_shared<LogManager>(); });
}

}  // namespace

DependencyContainer& coreContainer() {
  static DependencyContainer* container = [] {
    auto* made = new DependencyContainer();  // never destroyed: managers run until the end
    registerCoreServices(*made);
    return made;
  }();
  return *container;
}

}  // namespace zv
