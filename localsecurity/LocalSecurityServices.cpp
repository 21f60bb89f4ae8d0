/*
 * Tells the container how to build the daemon's shared objects and how they depend on one another.
 * A factory runs when its service is resolved, not when it is registered, and takes what it needs
 * from the same container: the account manager pulls in the service account, which pulls in the
 * password store and the configuration. Registration order therefore does not matter, but the
 * dependencies must stay free of cycles. A manager that cannot be made ends the process, so its
 * factory returns only after success.
 */
#include "localsecurity/LocalSecurityServices.h"

#include <cstdio>
#include <cstdlib>

#include "base/config/identity/SystemConfig.h"
#include "base/config/settings/AgentConfiguration.h"
#include "base/config/settings/TimingSettings.h"
#include "base/server/events/EventTransport.h"
#include "localsecurity/LocalSecurityLog.h"
#include "localsecurity/manager/MacLocalAccountManager.h"
#include "localsecurity/manager/MacServiceAccount.h"
#include "localsecurity/passwords/ClientPasswordStore.h"
#include "localsecurity/recovery/AccountChangeJournal.h"
#include "platform/directory/DirectorySettings.h"
#include "platform/directory/linux/AccountFileChanges.h"
#include "platform/root/SystemRoot.h"

namespace zv::localsecurity {
namespace {

using Lifetime = DependencyContainer::Lifetime;

// How long one account tool may run.
constexpr std::string_view kAccountToolTimeoutSetting = "accountToolTimeout";
constexpr std::chrono::seconds kAccountToolDefaultTimeout{120};

// Being noreturn, this lets the manager's factory read each result right after its check without
// another branch.
[[noreturn]] void cannotMakeManager(const std::string& reason) {
  localSecurityLogger(LogCategory::daemon)
      .fault("Unable to create LocalAccountManager ({}); cannot proceed", reason);
  std::fflush(nullptr);
  std::_Exit(EXIT_FAILURE);
}

}  // namespace

void registerLocalSecurityServices(DependencyContainer& container) {
  // The factory runs on each resolve, but every pointer it makes leads to the same object.
  container.registerService<AgentConfiguration>(
      std::string(LocalSecurityServiceKey::agentConfiguration), Lifetime::newEachTime, [] {
        // The process-wide configuration is never destroyed: the container only lends it.
        return std::shared_ptr<AgentConfiguration>(&AgentConfiguration::shared(),
                                                   [](AgentConfiguration*) {});
      });
  // The container is captured by reference and used again when the service is first resolved, so
  // it must outlive this function; the process-wide one is never destroyed.
  container.registerService<EventTransporter>(
      std::string(LocalSecurityServiceKey::eventTransport), Lifetime::onePerProcess, [&container] {
        return EventTransport::makeOrExit(
            *container.resolve<AgentConfiguration>(LocalSecurityServiceKey::agentConfiguration),
            localSecurityLogger(LogCategory::daemon));
      });
  container.registerService<ClientPasswordStore>(
      std::string(LocalSecurityServiceKey::clientPasswordStore), Lifetime::onePerProcess,
      [] { return std::make_shared<ClientPasswordManager>(); });
  container.registerService<AccountChangeJournal>(
      std::string(LocalSecurityServiceKey::accountChangeJournal), Lifetime::onePerProcess,
      [&container] {
        const auto configuration =
            container.resolve<AgentConfiguration>(LocalSecurityServiceKey::agentConfiguration);
        return std::make_shared<AccountChangeJournal>(
            platform::SystemRoot::resolve(configuration->agentDirectory()) /
            AccountChangeJournal::kFolderInAgentDirectory);
      });
  container.registerService<ServiceAccount>(
      std::string(LocalSecurityServiceKey::serviceAccount), Lifetime::onePerProcess, [&container] {
        return std::make_shared<MacServiceAccount>(
            container.resolve<ClientPasswordStore>(LocalSecurityServiceKey::clientPasswordStore),
            container.resolve<AgentConfiguration>(LocalSecurityServiceKey::agentConfiguration));
      });
  container.registerService<LocalAccountManager>(
      std::string(LocalSecurityServiceKey::localAccountManager), Lifetime::onePerProcess,
      [&container] {
        auto systemConfig = SystemConfig::make();
        if (!systemConfig) cannotMakeManager(systemConfig.error().description());
        // One reading of the account root goes to both the file changer and the manager, so the
        // two are given the same directory tree.
        const auto accountRoot = platform::DirectorySettings::current().accountRoot;
        // The setting is in seconds and the tool limit in milliseconds: the default of 120 seconds
        // is passed on as 120000.
        const auto toolTimeLimit = std::chrono::duration_cast<std::chrono::milliseconds>(
            TimingSettings::seconds(kAccountToolTimeoutSetting, kAccountToolDefaultTimeout));
        auto manager = MacLocalAccountManager::make(
            std::move(*systemConfig),
            container.resolve<ServiceAccount>(LocalSecurityServiceKey::serviceAccount),
            std::make_shared<platform::AccountFileChanges>(accountRoot, toolTimeLimit),
            accountRoot);
        if (!manager) cannotMakeManager(manager.error().description);
        return std::move(*manager);
      });
}

DependencyContainer& localSecurityContainer() {
  // A function-local static is initialised once even when threads race here, and the others wait,
  // so no caller sees a container with registrations missing.
  static DependencyContainer* container = [] {
    auto* made = new DependencyContainer();  // never destroyed: work may run until the end
    registerLocalSecurityServices(*made);
    return made;
  }();
  return *container;
}

}  // namespace zv::localsecurity
