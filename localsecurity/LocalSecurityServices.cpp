#include "localsecurity/LocalSecurityServices.h"

#include <cstdio>
#include <cstdlib>

#include "base/config/identity/SystemConfig.h"
#include "base/config/settings/AgentConfiguration.h"
#include "base/server/events/EventTransport.h"
#include "localsecurity/LocalSecurityLog.h"
#include "localsecurity/manager/MacLocalAccountManager.h"
#include "localsecurity/manager/ServiceAccount.h"
#include "platform/directory/DirectorySettings.h"

namespace zv::localsecurity {
namespace {

using Lifetime = DependencyContainer::Lifetime;

[[noreturn]] void cannotMakeManager(const std::string& reason) {
  localSecurityLogger(LogCategory::daemon)
      .fault("Unable to create LocalAccountManager ({}); cannot proceed", reason);
  std::fflush(nullptr);
  std::_Exit(EXIT_FAILURE);
}

}  // namespace

void registerLocalSecurityServices(DependencyContainer& container) {
  container.registerService<AgentConfiguration>(
      std::string(LocalSecurityServiceKey::agentConfiguration), Lifetime::newEachTime, [] {
        // The process-wide configuration is never destroyed: the container only lends it.
        return std::shared_ptr<AgentConfiguration>(&AgentConfiguration::shared(),
                                                   [](AgentConfiguration*) {});
      });
  container.registerService<EventTransporter>(
      std::string(LocalSecurityServiceKey::eventTransport), Lifetime::onePerProcess, [&container] {
        return EventTransport::makeOrExit(
            *container.resolve<AgentConfiguration>(LocalSecurityServiceKey::agentConfiguration),
            localSecurityLogger(LogCategory::daemon));
      });
  container.registerService<LocalAccountManager>(
      std::string(LocalSecurityServiceKey::localAccountManager), Lifetime::onePerProcess, [] {
        auto systemConfig = SystemConfig::make();
        if (!systemConfig) cannotMakeManager(systemConfig.error().description());
        // Until the daemon provisions its service account, the manager works without one.
        auto manager = MacLocalAccountManager::make(
            std::move(*systemConfig), std::make_shared<StandInServiceAccount>(),
            std::make_shared<ToolRunner>(), platform::DirectorySettings::current().accountRoot);
        if (!manager) cannotMakeManager(manager.error().description);
        return std::move(*manager);
      });
}

DependencyContainer& localSecurityContainer() {
  static DependencyContainer* container = [] {
    auto* made = new DependencyContainer();  // never destroyed: work may run until the end
    registerLocalSecurityServices(*made);
    return made;
  }();
  return *container;
}

}  // namespace zv::localsecurity
