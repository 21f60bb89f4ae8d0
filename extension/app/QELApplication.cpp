/*
 * Builds the enforcement service, connects it to launch events and takes it down again. create()
 * makes and registers the services, and the configuration watch comes last because its callback
 * makes the first policy load. start() holds a listener thread back until that load has been
 * tried; from then on decision requests go from the event provider through evaluate() to the
 * execution controller. The loader, the listener, waiting sudo questions and stop() meet in
 * firstLoadDone_ and stopped_, waited on through firstLoadMutex_ and firstLoadChanged_. File
 * changes arrive through watch callbacks, console-user changes as work posted to the main loop.
 */
#include "extension/app/QELApplication.h"

#include <fmt/ranges.h>

#include <asio/post.hpp>
#include <chrono>
#include <cstdlib>

#include "base/config/settings/TimingSettings.h"
#include "enforcement/execution/QELExecutionController.h"
#include "enforcement/execution/QELJITDatabase.h"
#include "enforcement/execution/notification/QELNotificationQueue.h"
#include "enforcement/execution/web/QELWebClient.h"
#include "enforcement/policy/config/ProvisionedGroupsLoader.h"
#include "enforcement/policy/config/QELConfigurator.h"
#include "enforcement/policy/config/QELCurrentConfig.h"
#include "enforcement/policy/log/LogMessage.h"
#include "enforcement/policy/log/QelLogCategories.h"
#include "enforcement/policy/services/EvaluationServices.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "enforcement/policy/watch/QELMountManager.h"
#include "enforcement/policy/xpc/QELXPCConnection.h"
#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "extension/app/QELConfigurationHandler.h"
#include "extension/control/QELControlCallerRule.h"
#include "extension/control/QELDaemonControlController.h"
#include "extension/endpointsecurity/QELLaunchDecisions.h"
#include "extension/sudo/QELSudoPluginManager.h"
#include "platform/directory/Directory.h"
#include "platform/filewatch/PathWatcher.h"
#include "platform/root/SystemRoot.h"
#include "platform/volumes/VolumeService.h"

namespace qel {
namespace {

// The logger is made on the first call, so it does not depend on the order in which static objects
// of different files are initialised.
const platform::Logger& servicesLog() {
  static const platform::Logger log = qelLogger(LogCategory::services);
  return log;
}

// The evaluator's view of the just-in-time manager.
class JITManagerService final : public IJITManagerService {
 public:
  explicit JITManagerService(std::shared_ptr<QELJITManager> manager)
      : manager_(std::move(manager)) {}
  std::int64_t adminGroupMembershipForUser(const std::string& user) override {
    return manager_->adminGroupMembershipForUser(user);
  }
  bool manageUser(const std::string& user, std::int32_t pid, const std::string& group,
                  std::int64_t options, std::uint64_t timeInGroup) override {
    return manager_->manageUser(user, pid, group, options, timeInGroup);
  }

 private:
  std::shared_ptr<QELJITManager> manager_;
};

// How long a sudo question waits for the first policy load.
constexpr std::chrono::seconds kSudoFirstLoadWait{30};

// Reads the wall clock, so the value jumps when the system time is set. The cast drops the
// fraction: 12.9 seconds give 12.
std::int64_t secondsSince1970() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::unique_ptr<QELApplication> QELApplication::create(asio::io_context& mainLoop,
                                                       Dependencies dependencies) {
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<QELApplication> application(
      new QELApplication(mainLoop, std::move(dependencies)));
  // On failure the destructor runs on a partly built object, which is why it and stop() test
  // pointers before using them.
  if (!application->createServices()) return nullptr;
  return application;
}

QELApplication::QELApplication(asio::io_context& mainLoop, Dependencies dependencies)
    : mainLoop_(mainLoop), dependencies_(std::move(dependencies)) {
  // Filled in here so that consoleUserChanged() can call it without a test.
  if (!dependencies_.now) dependencies_.now = secondsSince1970;
}

QELApplication::~QELApplication() {
  // Has to come before the join below: it sets stopped_ and wakes the listener, which might
  // otherwise wait for a first load that never comes.
  stop();
  // The provider may outlive the application in those that hold it: its file events and exits
  // must not reach this application's trackers once they are gone.
  if (eventProvider_) eventProvider_->forgetCandidateTracking();
  // The thread uses this object's members, so it must end before they are destroyed. It is not
  // joinable when start() was never called.
  if (listener_.joinable()) listener_.join();
  // The configuration's watch first: its reloads move the database's.
  configFileWatcher_.reset();
  // Taken out under the lock but destroyed after it is released, at the end of this body, while
  // the members its callback uses still exist.
  std::unique_ptr<platform::PathWatcher> storeWatcher;
  {
    std::lock_guard lock(storeWatchMutex_);
    storeWatcher = std::move(storeWatcher_);
  }
}

// Makes the services in the order they need each other. It returns false when the event provider
// is not connected or the control service cannot listen, and the members not reached by then stay
// null.
bool QELApplication::createServices() {
  exitCleanup_.setInstallerExitHandler(
      [this](std::int32_t pid) { candidateTracker_.installerExited(pid); });
  auto jit = dependencies_.jit;
  // The directory service is handed out by reference and is not owned here. The empty deleter lets
  // a shared pointer refer to it without deleting it when the last copy goes.
  if (!jit.directory)
    jit.directory = std::shared_ptr<platform::DirectoryService>(&platform::directoryService(),
                                                                [](platform::DirectoryService*) {});
  if (!jit.store) jit.store = QELJITDatabase::create(QELJITDatabase::defaultDatabasePath());
  jitManager_ = QELJITManager::create(std::move(jit));
  ServiceContainer::registerService<QELJITManager>(jitManager_);
  ServiceContainer::registerService<IJITManagerService>(
      std::make_shared<JITManagerService>(jitManager_));
  // Told of the provisioned groups at every load of the configuration, the first included.
  ServiceContainer::registerService<ProvisionedGroupsLoader>(jitManager_);
  // Stored events take the server's base URL from it, and the rating filter its requests.
  ServiceContainer::registerService<IWebClient>(
      dependencies_.webClient ? dependencies_.webClient : std::make_shared<QELWebClient>());

  sudoPluginManager_ = std::make_shared<QELSudoPluginManager>();
  ServiceContainer::registerService<QELSudoPluginManager>(sudoPluginManager_);
  // Must run before the configuration watch is made: it fills in dependencies_.processPolicies
  // when the caller left it empty, and the watch's callback uses it.
  createRightsServices();

  logMessage(kLogInfo, stdout, "Using EndpointSecurity system extension as event provider.");
  auto providerOptions = dependencies_.eventProviderOptions;
  // By default a provider that asks for the process to end goes through exitProcess() and so
  // through stop() first. A function set by the caller replaces that whole path.
  if (!providerOptions.exitProcess)
    providerOptions.exitProcess = [this](int status) { exitProcess(status); };
  // The execution controller takes the provider in its constructor, so it cannot exist yet.
  // controllerCalls_ is handed over in its place and gets the controller from attach() further
  // down.
  eventProvider_ = QELEndpointSecurityManager::create(
      dependencies_.clientFactory,
      {controllerCalls_,
       [this](const platform::es::MessageRef& message, int type) { processExit(message, type); }},
      std::move(providerOptions));
  if (!eventProvider_ || !eventProvider_->connected()) {
    logMessage(kLogError, stderr, "Failed to connect to event provider, exiting.");
    return false;
  }

  // Both queues have the same type, so the key given at registration is what tells a lookup which
  // of them is meant.
  helperQueue_ = std::make_shared<QELNotificationQueue>();
  authPluginQueue_ = std::make_shared<QELNotificationQueue>();
  ServiceContainer::registerService<QELNotificationQueue>(helperQueue_,
                                                          QELNotificationQueue::kCopyHelperKey);
  ServiceContainer::registerService<QELNotificationQueue>(authPluginQueue_,
                                                          QELNotificationQueue::kAuthPluginKey);
  ServiceContainer::registerService<QELEventProvider>(eventProvider_);

  // The execution controller is registered before anything that may call on it starts: the
  // mount manager tells it of unmounts as they happen, the control service answers at once.
  auto controllerOptions = dependencies_.controller;
  // Unless the caller set its own, the sweep shares the source that
  // watchConsoleUserAndStartWatchdog() starts.
  if (!controllerOptions.safariSweep.consoleUser)
    controllerOptions.safariSweep.consoleUser = consoleUserSource();
  execController_ = std::make_shared<QELExecutionController>(
      eventProvider_, helperQueue_, authPluginQueue_, std::move(controllerOptions));
  // The local options were moved from just above, so the event controller is read from
  // dependencies_, which still holds it.
  QELLaunchDecisions::registerServices(execController_, dependencies_.controller.eventController);
  controllerCalls_->attach(execController_);

  mountManager_ = QELMountManager::create(platform::makeSystemVolumeService());
  ServiceContainer::registerService<QELMountManager>(mountManager_);

  QELDaemonControlController::Options controlOptions;
  controlOptions.exitProcess = [this](int status) { exitProcess(status); };
  // Sudo questions wait for the first policy set as launches do, but not for ever: the sudo
  // plug-in itself waits for its answer ("sudoFirstPolicyLoadWait").
  controlOptions.waitForFirstPolicyLoad = [this] {
    // The setting is read at each question, not once at start-up.
    const auto wait = zv::TimingSettings::seconds("sudoFirstPolicyLoadWait", kSudoFirstLoadWait);
    std::unique_lock lock(firstLoadMutex_);
    if (firstLoadDone_ || stopped_) return;
    logMessage(kLogInfo, stdout, "Waiting for the first policy load before answering sudo.");
    // The predicate is tested again at each wake-up, so a spurious one does not end the wait. With
    // a wait of 30 seconds, a load tried after 12 releases the question at 12; after 30 the error
    // is logged and the function returns all the same.
    if (!firstLoadChanged_.wait_for(lock, wait, [this] { return firstLoadDone_ || stopped_; }))
      logMessage(kLogError, stderr,
                 "The first policy load did not finish in time; answering sudo without it.");
  };
  controlController_ = std::make_shared<QELDaemonControlController>(
      eventProvider_, helperQueue_, authPluginQueue_, std::move(controlOptions));
  controlConnection_ = QELXPCConnection::initServer(QELXPCControlInterface::serviceId());
  if (dependencies_.controlPlatformRequirements)
    controlConnection_->setPlatformRequirements(*dependencies_.controlPlatformRequirements);
  // Callers other than root make only the user application's calls, as the console user.
  controlConnection_->setExportedObject<QELDaemonControlXPC>(
      controlController_,
      [rule = std::make_shared<const QELControlCallerRule>(consoleUserSource())](
          std::string_view method) { return rule->checkCurrentCaller(method); });
  // Resumed only once the platform requirements and the exported object with its caller rule are
  // set, so that the first call already meets them.
  if (!controlConnection_->resume()) {
    logMessage(kLogError, stderr,
               "The control service {} cannot listen (the line before says why).",
               QELXPCControlInterface::serviceId());
    return false;
  }

  // The first load is tried at once, whether or not the file can be watched yet: launches wait
  // for it, and a file that is missing or cannot be read has its last good copy.
  auto watcherSettings =
      dependencies_.fileWatcherSettings.value_or(QELFileWatcher::Settings::fromSettings());
  // Overrides what the caller or the settings chose. The listener waits for the callback to set
  // firstLoadDone_, so a file that cannot be watched must still lead to a call.
  watcherSettings.callWhileUnwatchable = true;
  configFileWatcher_ = std::make_unique<QELFileWatcher>(
      platform::SystemRoot::resolve(QELDefaultAgentConfigurationPath).string(),
      [this](std::uint32_t flags) { handleConfigurationChange(flags); }, fileWatchService(),
      watcherSettings);

  checkServiceLookups();
  return true;
}

// Only reports: a missing service does not make create() fail. It runs last, since an earlier
// check would name services that were still to be made. With one required service and the optional
// A and B absent, the closing line says 1 and "A, B".
void QELApplication::checkServiceLookups() {
  std::vector<std::string> absent;
  std::size_t required = 0;
  for (const auto& lookup : ServiceContainer::lookups()) {
    if (lookup.registered) continue;
    if (lookup.need == ServiceContainer::Need::optional) {
      absent.push_back(lookup.name);
      continue;
    }
    ++required;
    servicesLog().fault("Required service '{}' is not registered in this process.", lookup.name);
  }
  servicesLog().notice(
      "Service lookups checked: {} required services missing; optional "
      "services not registered: {}.",
      required, absent.empty() ? "none" : fmt::format("{}", fmt::join(absent, ", ")));
}

// Runs the handler, then, for a change of contents, moves the database watch and releases those
// waiting for the first load.
void QELApplication::handleConfigurationChange(std::uint32_t flags) {
  // The handler's action writes this by reference. That holds because the handler is a local
  // object and runs its actions before it returns.
  bool loaded = false;
  const QELConfigurationHandler handler(
      platform::SystemRoot::resolve(QELDefaultAgentConfigurationPath),
      {[&loaded] { return loaded = QELConfigurator::sharedConfigurator().reloadConfigData(); },
       [this] { return eventProvider_->flushCache(); },
       [this] {
         if (dependencies_.processPolicies) dependencies_.processPolicies();
       }});
  handler(flags);
  // An attribute change has loaded nothing, so it must not count as the first load. The bit
  // decides even beside others: 0x9 returns here just as 0x8 does.
  if ((flags & QELConfigurationHandler::kAttributesChanged) != 0) return;
  // Comes after the reload so that the path is the one from the configuration just read.
  watchClientItemDatabase(QELConfigurator::sharedConfigurator().clientItemsDbPath());
  bool first = false;
  {
    std::lock_guard lock(firstLoadMutex_);
    // std::exchange returns the old value, so first is true in one call only, and the warning
    // below appears at most once.
    first = !std::exchange(firstLoadDone_, true);
  }
  // Launches wait no longer: nothing says when the file will read, and until then they are
  // decided with what is known, which is no policy, as they would be without a configuration.
  // The configuration's own error line said why.
  if (first && !loaded)
    logMessage(kLogWarning, stderr,
               "The first policy load read no agent configuration: launches are decided without "
               "policies until one is read.");
  // Also sent when the load failed, since waiters ask whether it was tried, not whether it
  // succeeded. Later changes find nobody waiting, which does no harm.
  firstLoadChanged_.notify_all();
}

void QELApplication::watchClientItemDatabase(const std::optional<std::string>& logicalPath) {
  std::optional<std::filesystem::path> file;
  if (logicalPath && !logicalPath->empty()) file = platform::SystemRoot::resolve(*logicalPath);
  // Declared before the lock because locals are destroyed in reverse order: the mutex is released
  // first, and the old watcher is torn down without it held.
  std::unique_ptr<platform::PathWatcher> replaced;
  std::lock_guard lock(storeWatchMutex_);
  // Once stopped, no new watch is made.
  if (stopped_) return;
  // Compares optionals, so both the same path and "no watch, no file" leave things as they are. An
  // unchanged path keeps its running watcher across reloads.
  if ((storeWatcher_ ? std::optional(storeWatcher_->path()) : std::nullopt) == file) return;
  replaced = std::move(storeWatcher_);
  if (!file) return;
  // Reads a setting and converts it to the milliseconds the watcher takes: the fallback of 2
  // seconds becomes 2000.
  const auto setting = [](std::string_view key, std::chrono::milliseconds fallback) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        zv::TimingSettings::seconds(key, fallback));
  };
  // The callback keeps its own copy of the path, because the local one is gone when this function
  // returns.
  storeWatcher_ = std::make_unique<platform::PathWatcher>(
      *file, [this, file = *file] { handleClientItemDatabaseChange(file); },
      platform::PathWatcher::Settings{
          setting("clientItemDatabaseWatchRetryInterval", std::chrono::seconds(2)),
          setting("clientItemDatabaseWatchPause", std::chrono::seconds(1))},
      fileWatchService());
}

void QELApplication::handleClientItemDatabaseChange(const std::filesystem::path& file) {
  // A database that went says nothing of the policies: the configuration's next change does.
  std::error_code error;
  // The overload with an error code does not throw; a path that cannot be examined counts as
  // absent.
  if (!std::filesystem::exists(file, error)) return;
  logMessage(kLogInfo, stdout, "Client item database changed, reloading.");
  // After a failed reload the cached answers and the authorization rules are left as they were.
  if (!QELConfigurator::sharedConfigurator().reloadClientItemDatabase()) return;
  // Flushed after the reload, since answers cached under the earlier policy set would otherwise
  // stay in use.
  eventProvider_->flushCache();
  if (dependencies_.processPolicies) dependencies_.processPolicies();
}

std::shared_ptr<platform::FileWatchService> QELApplication::fileWatchService() const {
  return dependencies_.fileWatchService ? dependencies_.fileWatchService
                                        : platform::FileWatchService::system();
}

// Despite its name this takes other events too: an exit goes to the exit clean-up, and every other
// event type goes to the candidate tracker.
void QELApplication::processExit(const platform::es::MessageRef& message, int type) {
  if (message->eventType() != platform::es::EventType::NotifyExit) {
    candidateTracker_.processCandidate(message, type);
    return;
  }
  exitCleanup_.processExit(message->process().pid, message->process().executable.path);
}

// Call this once: assigning to listener_ while it still holds a joinable thread would terminate
// the process.
void QELApplication::start() {
  logMessage(kLogInfo, stdout, "Connected to event provider, activating.");
  listener_ = std::thread([this] {
    {
      std::unique_lock lock(firstLoadMutex_);
      if (!firstLoadDone_ && !stopped_)
        logMessage(kLogInfo, stdout, "Waiting for the first policy load before deciding launches.");
      // The predicate is tested before sleeping, so a load that finished before this thread
      // started is not missed.
      firstLoadChanged_.wait(lock, [this] { return firstLoadDone_ || stopped_; });
      if (stopped_) return;
    }
    // The lock's scope has ended by now. Held any longer, it would block stop() and each
    // configuration reload, which take the same mutex.
    eventProvider_->listenForDecisionRequests(
        [this](DecisionMessage message) { evaluate(message); },
        QELEventProvider::Waits::HandsOnWaits);
  });
}

void QELApplication::evaluate(DecisionMessage message) {
  if (message.type == DecisionMessage::kTypeEvaluate) {
    execController_->evaluatePoliciesForBinary(message);
    return;
  }
  if (message.type == DecisionMessage::kTypeShutdown) {
    logMessage(kLogInfo, stdout, "Driver requested a shutdown");
    // exitProcess() comes back if the function in dependencies_ does, so the return below keeps a
    // requested shutdown from running on into the exit with 1.
    exitProcess(0);
    return;
  }
  logMessage(kLogError, stderr, "Received decision request without a valid action: {}",
             message.type);
  exitProcess(1);
}

void QELApplication::watchConsoleUserAndStartWatchdog() {
  // The name is copied into the posted work, which may run after the callback's reference has
  // ended. consoleUserChanged() then runs on the thread that runs mainLoop_.
  const bool watching = consoleUserSource()->start([this](const platform::ConsoleUser& user) {
    asio::post(mainLoop_, [this, name = user.name] { consoleUserChanged(name); });
  });
  if (!watching) logMessage(kLogWarning, stderr, "The console user cannot be watched.");
  // Started even when the console user cannot be watched.
  watchdog_ = std::make_unique<QELWatchdog>(
      dependencies_.watchdogSettings.value_or(QELWatchdog::Settings::fromSettings()));
  watchdog_->start();
}

// The first use has no lock. createServices() reaches it for the control caller rule before the
// connection listens, so later calls only read the pointer.
const std::shared_ptr<platform::ConsoleUserSource>& QELApplication::consoleUserSource() {
  if (!consoleUser_)
    consoleUser_ = dependencies_.consoleUser
                       ? dependencies_.consoleUser
                       : std::shared_ptr(platform::ConsoleUserSource::system());
  return consoleUser_;
}

void QELApplication::consoleUserChanged(const std::string& name) {
  logMessage(kLogDebug, stdout, "Console user name changed '{}'.", name);
  if (name == platform::kNoConsoleUser) {
    logMessage(kLogDebug, stdout, "Resetting processing delay...");
    execController_->setLoginProcessingDelay(0);
  } else {
    logMessage(kLogDebug, stdout, "Updating processing delay...");
    const auto delay = QELCurrentConfig::sharedConfig().snapshot()->values.loginProcessingDelayS;
    // The delay is stored as a point in time, not a length: at 1000000 with a configured delay of
    // 60, it is set to 1000060. The 0 above therefore lies in the past.
    execController_->setLoginProcessingDelay(dependencies_.now() + delay);
  }
  logMessage(kLogDebug, stdout,
             "Attempting to purge all advanced message action targets due to console user name "
             "change '{}'.",
             name);
  {
    // The targets and the candidates are each cleared under their own mutex, one after the other,
    // so this function never holds both and sets no lock order.
    auto& targets = execController_->advancedMessageActionTargets();
    std::lock_guard lock(targets.mutex);
    logMessage(kLogDebug, stdout, "Purging all advanced message action targets...");
    targets.value.clear();
    logMessage(kLogDebug, stdout, "Purged all advanced message action targets.");
  }
  {
    auto& candidates = execController_->candidates();
    std::lock_guard lock(candidates.mutex);
    // Doubled braces print literal ones: three candidates appear as {3}.
    logMessage(kLogDebug, stdout, "Purging {{{}}} candidates...", candidates.value.size());
    candidates.value.clear();
    logMessage(kLogDebug, stdout, "Purged all candidates. Current count {{{}}}.",
               candidates.value.size());
  }
  // Runs after both mutexes are released.
  jitManager_->cleanup(true);
}

void QELApplication::stop() {
  // The exchange lets one caller through. A second caller returns at once, even if the first is
  // still stopping things.
  if (stopped_.exchange(true)) return;
  // First no more calls: a call taken now would be cut off by the exit. Calls under way end
  // first (a call that asked for the stop does not wait for itself).
  if (controlConnection_) controlConnection_->shutDown();
  { std::lock_guard lock(firstLoadMutex_); }
  // stopped_ is set without the mutex, so a waiter may have read it as false and not yet be
  // asleep. Taking the mutex once, in the empty block above, means that waiter is asleep before
  // this notification or sees the new value.
  firstLoadChanged_.notify_all();
  if (eventProvider_) eventProvider_->answerHeldMessagesOnStop();
  if (consoleUser_) consoleUser_->stop();
  if (watchdog_) watchdog_->stop();
}

void QELApplication::exitProcess(int status) {
  stop();
  // The caller's function may return, and then so does this one.
  if (dependencies_.exitProcess) {
    dependencies_.exitProcess(status);
    return;
  }
  // std::exit() does not unwind the stack, so locals of the callers are not destroyed; the stop()
  // above has already done the orderly part.
  std::exit(status);
}

}  // namespace qel
