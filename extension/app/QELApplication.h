#pragma once

#include <asio/io_context.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "enforcement/execution/QELExecutionController.h"
#include "enforcement/execution/jit/QELJITManager.h"
#include "enforcement/execution/web/IWebClient.h"
#include "enforcement/policy/records/DecisionMessage.h"
#include "enforcement/policy/watch/QELFileWatcher.h"
#include "extension/app/QELWatchdog.h"
#include "extension/endpointsecurity/QELCandidateTracker.h"
#include "extension/endpointsecurity/QELEndpointSecurityManager.h"
#include "extension/endpointsecurity/QELLaunchDecisions.h"
#include "extension/endpointsecurity/QELProcessExitCleanup.h"
#include "platform/authorization/AuthorizationDatabase.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/filewatch/FileWatch.h"
#include "platform/filewatch/PathWatcher.h"
#include "platform/system/ConsoleUser.h"

namespace qel {

class QELAuthorizationDBManager;
class QELDaemonControlController;
class QELMountManager;
class QELNotificationQueue;
class QELSudoPluginManager;
class QELXPCConnection;

// The enforcement service's root object: creates every long-lived service in a fixed order,
// registers each in the service container, and keeps them for the life of the process. The
// control service listens before the execution controller exists (its calls then find none).
// Launch decisions arrive on the event provider's workers; a shutdown request ends the process
// with 0, any other request kind with 1. Console-user changes run on the main loop: nobody at
// the console clears the login processing delay, a user sets it to now plus the configured
// delay; every change empties the advanced-message targets and the candidates and ends every
// just-in-time membership. A configuration change reloads the configuration, clears the launch
// cache and lets the authorization rules follow (attribute changes only repair the file's owner
// and mode).
//
// Launches are subscribed to only once the first policy load has been tried, which the
// configuration's watch does at once, whether or not the file can be watched: until then the
// kernel lets them through unseen, where a subscription would have answered each "no
// policies". A first load that reads no configuration (nor its last good copy) says so in one
// line, and launches are then decided without policies until one is read. Reloads keep
// deciding with the set loaded before. The client item database the configuration names is
// watched as well: its replacement or a write reloads the policy set from it.
//
// An orderly stop (SIGTERM, restart) first stops taking control calls (the listener and every
// connection it let in are closed, and calls under way finish), so that no call starts only
// to be cut off by the exit; it then lets the launches waiting for a decision thread be decided
// (within a limit of its own) and answers every launch still held, uncached, as its deadline
// would: once the process is gone the kernel lets pending launches through.
//
// Once every service is made, the service container's lookups are checked: a required one that
// nothing registered is a fault line, and each optional one left out is named.
class QELApplication {
 public:
  struct Dependencies {
    // Makes the event client (fanotify or scripted); required.
    QELEndpointSecurityManager::ClientFactory clientFactory;
    QELEndpointSecurityManager::Options eventProviderOptions;
    // The console user; the system's when null.
    std::shared_ptr<platform::ConsoleUserSource> consoleUser;
    // The configuration file's watch; the system's (inotify) when null.
    std::shared_ptr<platform::FileWatchService> fileWatchService;
    std::optional<QELFileWatcher::Settings> fileWatcherSettings;
    std::optional<QELWatchdog::Settings> watchdogSettings;
    // The just-in-time manager's collaborators; the account files, jit.db and Asio timers when
    // left empty.
    QELJITManager::Dependencies jit;
    // The system programs besides the agent's own that may call the control service; sudo when
    // empty.
    std::optional<std::vector<platform::CodeRequirement>> controlPlatformRequirements;
    // Ends the process (after the orderly stop where it applies); std::exit when empty.
    std::function<void(int)> exitProcess;
    // The authorization rules' reaction to new policies; the rights manager's when empty.
    std::function<void()> processPolicies;
    // The rights database; the property list under the system root when null.
    std::shared_ptr<platform::AuthorizationDatabase> authorizationDatabase;
    // Seconds since 1970, for the login processing delay.
    std::function<std::int64_t()> now;
    // The execution controller's collaborators (the configuration it evaluates, the event
    // database, the Safari sweep's scheduler and lister); the service's shared ones where left
    // empty, and the sweep's console user is the one above.
    QELExecutionController::Options controller;
    // The web client that stored events and the rating filter take the server from; the agent
    // configuration's server with the core client service's bearer token when null.
    std::shared_ptr<IWebClient> webClient;
  };

  // Nothing (logged) when the event provider, the control service or the execution controller
  // cannot be made. mainLoop runs on the main thread and carries the console-user changes.
  static std::unique_ptr<QELApplication> create(asio::io_context& mainLoop,
                                                Dependencies dependencies);
  ~QELApplication();
  QELApplication(const QELApplication&) = delete;
  QELApplication& operator=(const QELApplication&) = delete;

  // Starts taking launch events on a thread of its own, once the first policy set has loaded:
  // from then on the event provider's threads hand each one to evaluate().
  void start();
  // Starts the console-user watch and the watchdog; a watch that cannot start is logged.
  void watchConsoleUserAndStartWatchdog();
  void consoleUserChanged(const std::string& name);
  // The evaluation callback, the one launch dispatcher: a launch goes to the execution
  // controller, a shutdown request ends the process with 0, any other request kind with 1.
  void evaluate(DecisionMessage message);
  // Stops taking control calls, answers held launches as their deadline would and stops the
  // watches; the process may then exit.
  void stop();
  // stop(), then the process exit with the status.
  void exitProcess(int status);

  const std::shared_ptr<QELEndpointSecurityManager>& eventProvider() const {
    return eventProvider_;
  }
  const std::shared_ptr<QELExecutionController>& execController() const { return execController_; }
  const std::shared_ptr<QELDaemonControlController>& controlController() const {
    return controlController_;
  }
  const std::shared_ptr<QELJITManager>& jitManager() const { return jitManager_; }
  const std::shared_ptr<QELAuthorizationDBManager>& authorizationDBManager() const {
    return authorizationDBManager_;
  }
  // Where the install flows hook their clean-up of an exiting installer.
  QELProcessExitCleanup& exitCleanup() { return exitCleanup_; }
  const std::shared_ptr<QELNotificationQueue>& helperNotificationQueue() const {
    return helperQueue_;
  }
  const std::shared_ptr<QELNotificationQueue>& authPluginNotificationQueue() const {
    return authPluginQueue_;
  }

 private:
  QELApplication(asio::io_context& mainLoop, Dependencies dependencies);
  bool createServices();
  // Logs what the service container's lookups find: a fault line for each required service
  // not registered, and the optional ones left out.
  static void checkServiceLookups();
  void handleConfigurationChange(std::uint32_t flags);
  // Watches the client item database the configuration names (none: no watch), so that the
  // policy set follows it when the core daemon replaces or fills it without writing the
  // configuration: a new store after a registration, a damaged row fetched again.
  void watchClientItemDatabase(const std::optional<std::string>& logicalPath);
  void handleClientItemDatabaseChange(const std::filesystem::path& file);
  std::shared_ptr<platform::FileWatchService> fileWatchService() const;
  void processExit(const platform::es::MessageRef& message, int type);
  // The console user's source, made on first use and shared by its watch and its readers.
  const std::shared_ptr<platform::ConsoleUserSource>& consoleUserSource();
  // The rights manager (the agent right written now).
  void createRightsServices();

  asio::io_context& mainLoop_;
  Dependencies dependencies_;
  std::shared_ptr<QELLaunchDecisions::ControllerCalls> controllerCalls_ =
      std::make_shared<QELLaunchDecisions::ControllerCalls>();
  std::shared_ptr<QELEndpointSecurityManager> eventProvider_;
  std::shared_ptr<QELExecutionController> execController_;
  std::unique_ptr<QELFileWatcher> configFileWatcher_;
  std::shared_ptr<QELXPCConnection> controlConnection_;
  std::shared_ptr<QELDaemonControlController> controlController_;
  std::shared_ptr<QELMountManager> mountManager_;
  std::shared_ptr<QELJITManager> jitManager_;
  std::shared_ptr<QELSudoPluginManager> sudoPluginManager_;
  std::shared_ptr<QELAuthorizationDBManager> authorizationDBManager_;
  QELProcessExitCleanup exitCleanup_;
  QELCandidateTracker candidateTracker_;
  std::shared_ptr<QELNotificationQueue> helperQueue_;
  std::shared_ptr<QELNotificationQueue> authPluginQueue_;
  std::shared_ptr<platform::ConsoleUserSource> consoleUser_;
  std::unique_ptr<QELWatchdog> watchdog_;
  std::thread listener_;
  std::atomic<bool> stopped_ = false;
  // Whether the first policy load has been tried, whatever it found.
  std::mutex firstLoadMutex_;
  std::condition_variable firstLoadChanged_;
  bool firstLoadDone_ = false;
  std::mutex storeWatchMutex_;
  std::unique_ptr<platform::PathWatcher> storeWatcher_;
};

}  // namespace qel
