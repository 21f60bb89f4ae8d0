/*
 * Tells the daemon's dependency container how to build each shared service and hands out that one
 * container. A factory runs when its key is resolved and resolves its own dependencies then, so
 * asking for the client item manager also brings up the event processor, the task manager and the
 * request maker it needs. The command factory is the exception: it receives lookup functions
 * instead of services, which breaks the circle from client items to tasks to commands and back.
 * The client item, registration and task managers are each given a thread of their own here.
 */
#include "zvcored/core/CoreServices.h"

#include <asio/thread_pool.hpp>

#include "base/config/names/Constants.h"
#include "base/config/settings/AgentConfiguration.h"
#include "base/config/settings/TimingSettings.h"
#include "base/server/events/EventTransport.h"
#include "platform/launchd/Launchctl.h"
#include "platform/log/Logger.h"
#include "platform/root/SystemRoot.h"
#include "zvcored/clientitems/ClientItemManager.h"
#include "zvcored/clientitems/LocalSecurityServiceAccountProvisioning.h"
#include "zvcored/core/CoreRuntime.h"
#include "zvcored/core/EventProcessorManager.h"
#include "zvcored/core/LogManager.h"
#include "zvcored/registration/ClientItemStoreForRegistration.h"
#include "zvcored/registration/RegistrationManager.h"
#include "zvcored/server/CoreClientRequest.h"
#include "zvcored/tasks/commands/CommandFactory.h"
#include "zvcored/tasks/schedules/TaskManager.h"

namespace zv {
namespace {

using Lifetime = DependencyContainer::Lifetime;

// Scheduled commands of different schedules run side by side, up to this many at once.
constexpr int kScheduledRunThreads = 4;
// How long a call of the service manager's tool may take.
constexpr std::string_view kLaunchctlLimitSetting = "launchctlTimeout";
// Passed as the default for the setting above; as a duration of double it can hold fractions of a
// second, which the task manager's factory turns into whole milliseconds.
constexpr std::chrono::duration<double> kLaunchctlLimit{30};

// The lambdas capture a reference parameter, so they refer to the container object itself and stay
// valid after this function returns, as long as that object lives. The order of the registrations
// does not matter: the client item manager names the task manager's key well before that key is
// registered.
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
  // Making the manager does not arm its timer; requests to the event processing daemon begin only
  // once start() is called on it.
  container.registerService<EventProcessor>(std::string(CoreServiceKey::eventProcessor),
                                            Lifetime::onePerProcess,
                                            [] { return EventProcessorManager::make(); });
  container.registerService<CoreClientRequestMaker>(
      std::string(CoreServiceKey::clientRequestMaker), Lifetime::onePerProcess, [&container] {
        // What is shared is the maker, not a client: each call of the inner function builds a
        // fresh client that the caller owns alone.
        return std::make_shared<CoreClientRequestMaker>(
            [&container]()
                -> std::expected<std::unique_ptr<CoreClientRequesting>, ServerCallError> {
              // Resolved inside the call rather than captured, so nothing is read from the
              // configuration when the maker itself is built.
              auto configuration =
                  container.resolve<AgentConfiguration>(CoreServiceKey::agentConfiguration);
              auto client = CoreClientRequest::make(*configuration);
              // A client that cannot be made is reported to the caller as an error value, so the
              // caller must check the result before using it.
              if (!client) return std::unexpected(client.error());
              return std::move(*client);
            });
      });
  container.registerService<ClientItemManager>(
      std::string(CoreServiceKey::clientItemManager), Lifetime::onePerProcess, [&container] {
        // The three neighbours, the configuration and the request maker are resolved before make()
        // is entered. None of their factories may resolve the client item manager in turn, because
        // its own factory is still running at this point.
        return ClientItemManager::make(
            container.resolve<AgentConfiguration>(CoreServiceKey::agentConfiguration),
            {.eventProcessor = container.resolve<EventProcessor>(CoreServiceKey::eventProcessor),
             .taskManager = container.resolve<tasks::TaskManager>(CoreServiceKey::taskManager),
             .serviceAccount = container.resolve<ServiceAccountProvisioning>(
                 CoreServiceKey::serviceAccountProvisioning)},
            *container.resolve<CoreClientRequestMaker>(CoreServiceKey::clientRequestMaker),
            CoreRuntime::ownThread());
      });
  container.registerService<ServiceAccountProvisioning>(
      std::string(CoreServiceKey::serviceAccountProvisioning), Lifetime::onePerProcess,
      [] { return std::make_shared<LocalSecurityServiceAccountProvisioning>(); });
  container.registerService<RegistrationManager>(
      std::string(CoreServiceKey::registrationManager), Lifetime::keptAfterFirstUse, [&container] {
        // Registration reaches the client items through an adapter around the same shared manager.
        // The two managers have separate threads, so registration can wait for an answer from the
        // store without holding up the thread that has to give it.
        return RegistrationManager::make(
            *container.resolve<AgentConfiguration>(CoreServiceKey::agentConfiguration),
            std::make_shared<ClientItemStoreForRegistration>(
                container.resolve<ClientItemManager>(CoreServiceKey::clientItemManager)),
            CoreRuntime::ownThread());
      });
  container.registerService<tasks::TaskManager>(
      std::string(CoreServiceKey::taskManager), Lifetime::onePerProcess, [&container] {
        const auto configuration =
            container.resolve<AgentConfiguration>(CoreServiceKey::agentConfiguration);
        // The same executor goes to the timed tasks and to the manager, so a schedule that falls
        // due is handled on the thread where the manager keeps its state.
        const auto executor = CoreRuntime::ownThread();
        // Commands run on this pool and not on the manager's thread, which stays free for other
        // work meanwhile. With four threads, a fifth command that is due waits until one of the
        // running four returns.
        static auto* runs = new asio::thread_pool(kScheduledRunThreads);  // like the manager
        // The cast cuts off what is below a millisecond: the default of 30 s becomes 30000 ms, and
        // 0.0015 s would become 1 ms.
        const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
            TimingSettings::seconds(kLaunchctlLimitSetting, kLaunchctlLimit));
        return tasks::TaskManager::make(
            {.commandFactory =
                 container.resolve<tasks::CommandFactory>(CoreServiceKey::commandFactory),
             .launchctl = platform::Launchctl::forThisMachine(
                 limit,
                 platform::Logger(std::string(Constants::ZVCore::bundleID), "launchdscheduler")),
             .timedTasks = tasks::TimedTasks::onExecutor(executor),
             .schedulesFile = platform::SystemRoot::resolve(configuration->agentDirectory()) /
                              std::string(tasks::TaskManager::kSchedulesFileName),
             .runs = runs->get_executor()},
            executor);
      });
  container.registerService<EventTransporter>(
      std::string(CoreServiceKey::eventTransport), Lifetime::keptAfterFirstUse, [&container] {
        // Without a transport no event of the daemon could ever be reported.
        return EventTransport::makeOrExit(
            *container.resolve<AgentConfiguration>(CoreServiceKey::agentConfiguration),
            *container.resolve<platform::Logger>(CoreServiceKey::logger));
      });
  // The commands look their services up when they run: the client item store's own neighbours
  // make commands too, so the store cannot be needed to make the factory.
  container.registerService<tasks::CommandFactory>(
      std::string(CoreServiceKey::commandFactory), Lifetime::onePerProcess, [&container] {
        // Keep these members as functions. If one resolved its service here, making the client
        // item manager would lead through the task manager and this factory back to the client
        // item manager before it exists.
        return std::make_shared<tasks::CommandFactory>(tasks::CommandServices{
            .clientItems =
                [&container] {
                  return container.resolve<ClientItemManager>(CoreServiceKey::clientItemManager);
                },
            .registration =
                [&container] {
                  return container.resolve<RegistrationManager>(
                      CoreServiceKey::registrationManager);
                },
            .serviceAccount =
                [&container] {
                  return container.resolve<ServiceAccountProvisioning>(
                      CoreServiceKey::serviceAccountProvisioning);
                },
            .configuration =
                [&container] {
                  return container.resolve<AgentConfiguration>(CoreServiceKey::agentConfiguration);
                },
            .eventTransport =
                [&container] {
                  return container.resolve<EventTransporter>(CoreServiceKey::eventTransport);
                }});
      });
  // The manager's default constructor takes a thread of its own, so that thread appears only when
  // logs are first asked for.
  container.registerService<LogManager>(std::string(CoreServiceKey::logManager),
                                        Lifetime::keptAfterFirstUse,
                                        [] { return std::make_shared<LogManager>(); });
}

}  // namespace

// The initialiser of the static runs once, and other threads that call meanwhile wait for it. Code
// that runs during registration must use the reference it is given, since calling this function
// from inside the initialiser would enter it again.
DependencyContainer& coreContainer() {
  static DependencyContainer* container = [] {
    auto* made = new DependencyContainer();  // never destroyed: managers run until the end
    registerCoreServices(*made);
    return made;
  }();
  return *container;
}

}  // namespace zv
