/*
 * Carries application-control decisions between the enforcement service and the user. An event
 * arrives through postAdvancedMessage and is answered at once or shown in a window, with its
 * request, observer and window filed under the event's index. Clicks and status changes come back
 * through takeAction, which answers the service, launches the program or switches just-in-time
 * mode, and removeObjects then clears the maps. Installer packages take another path: they wait in
 * pendingInstallEvents_ until helperCallback brings a final response. Separate mutexes guard these
 * collections, and work for windows and the application is posted through onMain.
 */
#include "app/notifications/QELNotificationManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cstring>
#include <filesystem>

#include "app/notifications/DecisionBuffer.h"
#include "app/notifications/NotificationTexts.h"
#include "app/windows/MessageTemplate.h"
#include "base/config/util/Uuid.h"
#include "enforcement/execution/ActionUtilities.h"
#include "enforcement/execution/approvals/QELJITApprovalGrants.h"
#include "enforcement/execution/web/QELWebClient.h"
#include "enforcement/policy/config/QELCurrentConfig.h"
#include "enforcement/policy/config/QELGlobalQueue.h"
#include "enforcement/policy/helpers/QELHelperMethods.h"
#include "enforcement/policy/records/QELFileInfo.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "enforcement/policy/records/QELUserInfo.h"
#include "enforcement/policy/xpc/QELDaemonControlXPC.h"
#include "platform/io/UniqueFd.h"
#include "platform/process/DetachedProgram.h"
#include "platform/root/SystemRoot.h"
#include "platform/system/MachineFacts.h"
#include "platform/ui/linux/LinuxDesktopAutomation.h"

namespace trelvan {
namespace {

using Control = qel::QELDaemonControlXPC;
using Status = qel::QELEventRequest::Status;
using qel::ApprovalRequestResponse;
using Event = std::optional<qel::QELStoredEvent>;

// This number is the key of the pending request, its status observer and its window. An event
// without an idx is filed under 0, as happens to the just-in-time request built in this class.
std::uint32_t indexOf(const qel::QELStoredEvent& event) { return event.idx.value_or(0); }

// Packs the device number into the high 32 bits and the inode into the low 32, keeping the low 32
// bits of both. Device 2 with inode 5 gives 2 * 4294967296 + 5 = 8589934597. On failure errno is
// still that of stat, which the callers log.
std::optional<std::uint64_t> fileIdOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(info.st_dev)) << 32) |
         static_cast<std::uint32_t>(info.st_ino);
}

// The running program's digests (read through its own link, which names the file it runs) and
// the arguments it was started with; what cannot be read is left out.
void describeOwnProgram(qel::QELStoredEvent& event, const std::vector<std::string>& algorithmIds) {
  const platform::UniqueFd own(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (own) {
    const auto file = qel::QELFileInfo::initWithOpenFile(own.get(), event.filePath.value_or(""));
    if (file && *file) event.fileHashes = (*file)->hashesWithAlgorithmIds(algorithmIds);
  }
  event.commandLineArguments = qel::QELProcInfo::commandLineArgumentsOf(::getpid());
}

}  // namespace

// Opens the program once, then checks and starts it through that same descriptor, so replacing the
// file at the path between the check and the start does not change what runs. Returns false, after
// logging, when the open, the check or the start fails.
bool startCheckedProgram(const std::string& program, std::optional<std::uint64_t> fileId,
                         const std::vector<std::string>& arguments) {
  const platform::Logger log("com.velmora.qel", "notificationmanager");
  // O_NOFOLLOW refuses a symbolic link as the last path component. O_NONBLOCK keeps the open from
  // hanging on a FIFO without a writer, which the regular-file test below then turns away.
  const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    log.error("Failed to start '{}': {}", program, std::strerror(errno));
    return false;
  }
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  const auto id = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(info.st_dev)) << 32) |
                  static_cast<std::uint32_t>(info.st_ino);
  // The identity is compared just when the caller has one, and must be built exactly as in
  // fileIdOf. If fstat failed, regular is false and the id computed from the zeroed struct is not
  // looked at.
  if (!regular || (fileId && *fileId != id)) {
    log.error("Refused to start '{}': it is not the file that was evaluated", program);
    ::close(fd);
    return false;
  }
  const auto started = platform::startDetachedProgram(fd, program, arguments);
  ::close(fd);
  if (!started) {
    log.error("Failed to start '{}': {}", program, started.error().message());
    return false;
  }
  log.info("Successfully started '{}'.", program);
  return true;
}

// Returns the name of the first absent dependency in table order, or nothing when the listed ones
// are present. These have no fallback in the constructor, unlike the desktop, request factory,
// authenticators and others it fills in.
std::optional<std::string> QELNotificationManager::Dependencies::missing() const {
  const std::pair<const char*, bool> required[] = {
      {"main executor", static_cast<bool>(main)},
      {"control sender", control != nullptr},
      {"user notification center", notifications != nullptr},
      {"message window factory", static_cast<bool>(windows)},
      {"clock", static_cast<bool>(clock)},
  };
  for (const auto& [name, present] : required)
    if (!present) return std::string("the notification manager's ") + name;
  return std::nullopt;
}

// Construction takes two stages because weak_from_this yields nothing until a shared_ptr owns the
// object. Whatever needs a pointer back to the manager is therefore set up here and not in the
// constructor.
std::shared_ptr<QELNotificationManager> QELNotificationManager::create(Dependencies dependencies) {
  auto manager = std::make_shared<QELNotificationManager>(Private{}, std::move(dependencies));
  manager->configureNotificationCenter();
  // An interval of zero or less means no periodic sweep, and sweepTimer_ then stays empty, which
  // the destructor allows for.
  if (manager->dependencies_.sweepInterval.count() > 0) {
    // The timer callback holds a weak pointer. A shared one would form a cycle, manager to timer
    // to manager, and the destructor that cancels the timer would not run.
    manager->sweepTimer_ = qel::QELDispatchTimer::create(
        std::nullopt, manager->dependencies_.sweepInterval.count(), 0.25, false,
        qel::qelGlobalQueue(), [weak = manager->weak_from_this()](qel::QELDispatchTimer&) {
          if (auto self = weak.lock())
            self->sweepNotificationIdentifiers(
                self->dependencies_.notifications->deliveredIdentifiers());
        });
    manager->sweepTimer_->start();
  }
  return manager;
}

// Fills unset dependencies with the working defaults, so a caller can replace single ones. The
// initializers read the member dependencies_ because the parameter has already been moved from,
// which requires dependencies_ to be declared ahead of safari_ and systemSettingsInfo_.
QELNotificationManager::QELNotificationManager(Private, Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      safari_(dependencies_.safari),
      systemSettingsInfo_(dependencies_.systemSettingsCatalog
                              ? *dependencies_.systemSettingsCatalog
                              : qel::QELFileInfo::systemSettingsAppexesCatalog()) {
  if (!dependencies_.desktop)
    dependencies_.desktop = std::make_shared<platform::ui::LinuxDesktopAutomation>();
  if (!dependencies_.requests)
    dependencies_.requests = [](qel::QELStoredEvent event) {
      return qel::QELEventRequest::initWithStoredEvent(std::move(event));
    };
  if (!dependencies_.authenticators)
    dependencies_.authenticators = &QELAuthenticatorTable::shared();
  if (!dependencies_.startProgram) dependencies_.startProgram = startCheckedProgram;
  if (dependencies_.ownPid == 0) dependencies_.ownPid = ::getpid();
  // The duration is looked up at the time of the call, not stored at construction, so an approval
  // uses the configuration snapshot current at that moment.
  if (!dependencies_.jitOneTimeApprovalDuration)
    dependencies_.jitOneTimeApprovalDuration = [] {
      return std::chrono::seconds(qel::QELCurrentConfig::sharedConfig()
                                      .snapshot()
                                      ->values.jitAdminPrivilegesOneTimeApprovalDurationSeconds);
    };
  // The policy is loaded before the snapshot is taken. In the opposite order the snapshot could
  // lack what the load brought in.
  if (!dependencies_.jitPolicy)
    dependencies_.jitPolicy = [] {
      auto& config = qel::QELCurrentConfig::sharedConfig();
      config.loadJITAdminPolicyInfo();
      return config.snapshot();
    };
  if (!dependencies_.computerName)
    dependencies_.computerName = [] {
      return platform::machineFacts().computerName().value_or("");
    };
}

QELNotificationManager::~QELNotificationManager() {
  if (sweepTimer_) sweepTimer_->cancel();
}

// Posting never runs the step inside the call, even on the main executor, so callers may hold a
// mutex while they use this. The shared pointer keeps the manager alive until the step has run.
void QELNotificationManager::onMain(std::function<void(QELNotificationManager&)> step) {
  asio::post(dependencies_.main,
             [self = shared_from_this(), step = std::move(step)] { step(*self); });
}

// For messages that need no failure step of their own: the sender logs and drops one it cannot
// deliver.
void QELNotificationManager::toControl(std::string what, QELControlSender::Message message) {
  dependencies_.control->send(std::move(what), std::move(message));
}

// Notifier protocol.

void QELNotificationManager::postAdvancedMessage(qel::QELStoredEvent event) {
  // Without an authenticator the event goes straight to the window path. With one, the token check
  // decides: succeeded allows the launch, pending and cancelled deny it, and failed opens the
  // window.
  if (!event.authenticatorConfiguration) {
    internalPostAdvancedMessageForEvent(event);
    return;
  }
  log_.debug("postAdvancedMessage: handling auth request by checking for access token");
  auto authenticator = dependencies_.authenticators->authenticatorWithConfiguration(
      *event.authenticatorConfiguration);
  // Without an authenticator there is no sign-in to wait for: the launch is refused.
  const auto status =
      authenticator ? authenticator->checkForValidAccessToken() : authenticationPending;
  switch (status) {
    case authenticationPending:
      log_.debug("checkForAccessTokenWithCallback: status = pending; response = deny");
      windowDidCloseWithKernelResponseDeny(true, event);
      return;
    case authenticationSucceeded:
      log_.debug("checkForAccessTokenWithCallback: status = succeeded; response = allow");
      windowDidCloseWithKernelResponseDeny(false, event);
      return;
    case authenticationFailed:
      log_.debug(
          "checkForAccessTokenWithCallback: status = failed; no access token, opening message "
          "window");
      internalPostAdvancedMessageForEvent(event);
      return;
    case authenticationUserCancelled:
      log_.debug("checkForAccessTokenWithCallback: status = userCancelled; response = deny");
      windowDidCloseWithKernelResponseDeny(true, event);
      return;
  }
  log_.error("Unrecognized authentication status {} for event {}", std::int64_t(status),
             event.description());
}

// Returns before anything is shown, since the work is posted to the main executor. The catch at
// the end keeps an exception from escaping into that executor's loop, at the cost of abandoning
// the steps still to come for this event.
void QELNotificationManager::internalPostAdvancedMessageForEvent(const qel::QELStoredEvent& event) {
  onMain([event](QELNotificationManager& self) {
    try {
      self.log_.debug("Got event from queue: {}", event.description());
      std::shared_ptr<QELMessageWindowController> existing;
      {
        // A window is reused when it belongs to the same file id and its request is not yet
        // approved, so launching a program twice brings its first window forward and does not open
        // a second.
        std::lock_guard lock(self.messageControllersMutex_);
        for (const auto& [index, controller] : self.messageControllers_) {
          const auto& request = controller->event();
          if (request->storedEvent().vnode_id == event.vnode_id &&
              request->status() != Status::approved) {
            existing = controller;
            break;
          }
        }
      }
      const bool ownProcess = event.pid == self.dependencies_.ownPid;
      const bool installerAlreadyShown = self.dependencies_.daemonHandlesInstallerPackages &&
                                         event.isInstallHelperOperation() && existing;
      // A held process is denied now, without waiting for the user. For an ordinary application
      // with kernelResponseDependsOnMessage set, the deny goes out here, and a later approval
      // reaches launch(), which starts the program again. Requests from this process, file copies,
      // sudo commands and an installer whose window is already open are left out; copies and sudo
      // commands get their answer when the user acts.
      if (event.kernelResponseDependsOnMessage.value_or(false) && !ownProcess &&
          !event.isFileCopyInstallOperation() && !event.isSudoPluginOperation() &&
          !installerAlreadyShown) {
        self.log_.info("Preemptive strike for pid '{}', vnode_id '{}'", event.pid.value_or(0),
                       event.vnode_id.value_or(0));
        self.windowDidCloseWithKernelResponseDeny(true, event);
      }
      if (event.isAppBundle() && !ownProcess && !event.isFileCopyInstallOperation())
        self.closeCoreServicesUIAgentWindow();
      // An unset showMessage counts as false. The test comes after the early deny, so a silent
      // event that holds a process is still answered.
      if (!event.showMessage.value_or(false)) {
        self.log_.debug("Not showing message for '{}' (pid {}).", event.filePath.value_or(""),
                        event.pid.value_or(0));
        return;
      }
      if (existing) {
        self.log_.debug("Showing existing message controller...");
        // Other states keep the window contents as they are; just a request still pending is
        // reloaded.
        if (existing->event()->status() == Status::pending) existing->reloadWindow();
        existing->bringToFront();
        return;
      }
      auto request = self.dependencies_.requests(event);
      const auto index = indexOf(event);
      // The request stores these observers, so a shared pointer to the request inside them would
      // keep it alive for good. The weak pointers also turn a late change into a no-op once the
      // manager or request is gone.
      std::weak_ptr<QELNotificationManager> weakSelf = self.shared_from_this();
      std::weak_ptr<qel::QELEventRequest> weakRequest = request;
      self.log_.debug("Adding event request for vnode_id {}", event.vnode_id.value_or(0));
      {
        // The observer key and the request are filed under one lock, so takeAction and
        // removeObjects do not find one without the other. The key is kept because removing the
        // observer later needs it.
        std::lock_guard lock(self.pendingEventsMutex_);
        self.statusObservers_[index] =
            request->addStatusObserver([weakSelf, weakRequest](auto old, auto now) {
              auto manager = weakSelf.lock();
              auto observed = weakRequest.lock();
              if (manager && observed) manager->statusChanged(observed, old, now);
            });
        request->addResponseObserver([weakSelf, weakRequest](const auto& old, const auto& now) {
          auto manager = weakSelf.lock();
          auto observed = weakRequest.lock();
          if (manager && observed) manager->responseChanged(observed, old, now);
        });
        self.pendingEvents_[index] = request;
      }
      auto controller = self.dependencies_.windows(request);
      // Without a window nobody could act on the request, so its registration from the block above
      // is undone.
      if (!controller) {
        self.log_.error("No message window for event {}", index);
        self.removeObjects(request);
        return;
      }
      controller->setDelegate(self.weak_from_this());
      {
        // Filed before it is shown, so removeMessageController can find the window even if showing
        // it leads straight to an action.
        std::lock_guard lock(self.messageControllersMutex_);
        self.messageControllers_[index] = controller;
      }
      controller->showWindow();
    } catch (const std::exception& e) {
      self.log_.error("Fatal exception with showing message: {}", e.what());
    }
  });
}

// Brings the service's response to a waiting installer package, matched by idx; two events that
// both lack an idx compare as equal. While the service is still evaluating, the entry just takes
// the new response and stays. A final response removes it and hands a copy to processInstallEvent.
// Events that match no package may still be a cancelled sudo command.
void QELNotificationManager::helperCallback(qel::QELStoredEvent event) {
  log_.debug("Callback for event {} filepath {} response {}", indexOf(event),
             event.filePath.value_or(""), event.response.value_or(0));
  std::optional<qel::QELStoredEvent> finished;
  bool matched = false;
  {
    std::lock_guard lock(pendingInstallEventsMutex_);
    for (auto entry = pendingInstallEvents_.begin(); entry != pendingInstallEvents_.end();
         ++entry) {
      if (entry->idx != event.idx) continue;
      matched = true;
      if (event.kernelStillEvaluating()) {
        entry->response = event.response;
      } else {
        entry->response = event.response;
        finished = *entry;
        log_.debug("Removing pending install event {}", indexOf(*entry));
        pendingInstallEvents_.erase(entry);
      }
      break;
    }
  }
  // Runs after the lock is released, because it starts a program and sends messages, and other
  // threads need the list meanwhile.
  if (finished) processInstallEvent(*finished);
  if (matched) return;
  // The value -2 is also what takeAction sends when a sudo window is cancelled. The request is
  // found by pid here, not by index.
  if (event.isSudoPluginOperation() && event.response == -2) {
    std::lock_guard lock(pendingEventsMutex_);
    for (const auto& [index, request] : pendingEvents_) {
      if (request->storedEvent().pid != event.pid) continue;
      // removeObjects locks pendingEventsMutex_ again, so that mutex has to be recursive. It also
      // erases the entry this loop stands on, which is why the return must follow directly.
      removeObjects(request);  // closes its window without a deny
      return;
    }
  }
  log_.notice("Unknown callback for event {} filepath {} response {}", indexOf(event),
              event.filePath.value_or(""), event.response.value_or(0));
}

void QELNotificationManager::installPackage(qel::QELStoredEvent event) {
  std::lock_guard lock(pendingInstallEventsMutex_);
  // Logged first, because the next line moves the event away. Duplicates are not filtered, so the
  // same package can wait more than once.
  log_.info("Added {} to pending install events", event.description());
  pendingInstallEvents_.push_back(std::move(event));
}

void QELNotificationManager::checkAuthenticationStatusForConfiguration(
    qel::QELAuthenticatorConfiguration configuration, platform::XpcReply<std::int64_t> reply) {
  log_.info("Received request for auth check, clientId = {}, authorityURL = {}",
            configuration.clientId.value_or(""), configuration.authorityURL.value_or(""));
  // A missing authenticator is reported as failed here, whereas postAdvancedMessage treats it as
  // pending and refuses the launch.
  auto authenticator = dependencies_.authenticators->authenticatorWithConfiguration(configuration);
  const std::int64_t status =
      authenticator ? authenticator->checkForValidAccessToken() : authenticationFailed;
  log_.info("Replying to request with status = {}", status);
  reply(status);
}

void QELNotificationManager::showNotificationForMovingMultipleApps() {
  postNotificationWithCustomMessage(
      "For your security, policies can't be applied when multiple applications are being moved "
      "at once. Please select a single application to move, and try again.",
      "Trelvan");
}

void QELNotificationManager::disableSafariExtensionsNamed(std::vector<std::string> names,
                                                          platform::XpcReply<bool> reply) {
  // The reply moves along with the request, so answering the caller is left to safari_.
  safari_.disableExtensionsNamed(names, std::move(reply));
}

// Utility protocol.

void QELNotificationManager::setupUtilityConnection(platform::XpcEndpoint endpoint) {
  onMain([endpoint = std::move(endpoint)](QELNotificationManager& self) {
    self.dependencies_.app->setupUtilityConnection(endpoint);
  });
}

void QELNotificationManager::toggleJITMode() {
  onMain([](QELNotificationManager& self) { self.dependencies_.app->toggleJITMode(); });
}

// Message window delegate.

void QELNotificationManager::storeJustificationForEvent(const qel::QELStoredEvent& event) {
  // The event is captured by value: the message runs later on the sender's thread, when the
  // caller's reference may no longer be valid.
  toControl("storeJustification:", [event](platform::XpcRemoteProxy& control) {
    control.call(&Control::storeJustification, Event(event));
  });
}

void QELNotificationManager::approveAdvancedMessageActionTargetForEvent(
    const qel::QELStoredEvent& event) {
  toControl("approveAdvancedMessageActionTarget:",
            [path = event.filePath.value_or("")](platform::XpcRemoteProxy& control) {
              control.call(&Control::approveAdvancedMessageActionTarget, path);
            });
}

void QELNotificationManager::cancelAdvancedMessageActionTarget(const std::string& path) {
  log_.debug("Cancelling advanced message action target for '{}'.", path);
  toControl("cancelAdvancedMessageActionTarget:", [path](platform::XpcRemoteProxy& control) {
    control.call(&Control::cancelAdvancedMessageActionTarget, path);
  });
}

// Answers waiting installer packages with the event's path and returns whether there were any, so
// that the caller knows not to answer in another way. Approval is sent as noPolicies, a response
// on which processInstallEvent launches the installer. The entries stay in the list until
// helperCallback receives a final response for them.
bool QELNotificationManager::eventIsPendingInstallOrCopy(const qel::QELStoredEvent& event,
                                                         bool deny) {
  std::vector<qel::QELStoredEvent> matched;
  {
    std::lock_guard lock(pendingInstallEventsMutex_);
    for (auto& entry : pendingInstallEvents_) {
      if (entry.filePath != event.filePath) continue;
      // The response is set after setStoredEvent, so the user's decision stands whatever response
      // the incoming event carried.
      entry.setStoredEvent(event);
      entry.response = deny ? qel::EventResponse::denied : qel::EventResponse::noPolicies;
      matched.push_back(entry);
    }
  }
  // The messages are built from copies after the lock is gone, so the list is not held while they
  // are queued.
  for (const auto& entry : matched) {
    log_.debug("Calling install completion for {}", entry.description());
    toControl("installPackageForUserCompletion:", [entry](platform::XpcRemoteProxy& control) {
      control.call(&Control::installPackageForUserCompletion, Event(entry));
    });
  }
  if (matched.empty())
    log_.info("Event is not a pending copy or install event: filepath {}",
              event.filePath.value_or(""));
  return !matched.empty();
}

// Sends the decision along one of three routes, tried in order: a waiting installer package, a
// file copy, or a launch held by the service. The order matters because the first two need their
// own reply messages, not a launch decision.
void QELNotificationManager::windowDidCloseWithKernelResponseDeny(
    bool deny, const qel::QELStoredEvent& event) {
  if (eventIsPendingInstallOrCopy(event, deny)) {
    log_.debug("Waiting for response from service");
    return;
  }
  log_.debug("Going to send message for pid {}, ppid {}, vnode_id {}, index {}",
             event.pid.value_or(0), event.parentPid.value_or(0), event.vnode_id.value_or(0),
             indexOf(event));
  if (event.isFileCopyInstallOperation()) {
    auto copy = event;
    copy.response = deny ? qel::EventResponse::denied : qel::EventResponse::allowCopy;
    toControl("copyInstallCompletion:", [copy](platform::XpcRemoteProxy& control) {
      control.call(&Control::copyInstallCompletion, Event(copy));
    });
    return;
  }
  const auto buffer = decisionBufferFor(event, deny);
  // The failure step copies the logger and the few fields it prints, because it runs on the
  // sender's thread and must not depend on this manager or event still existing.
  dependencies_.control->send(
      "executionResponseForWaitingProcess:",
      [buffer](platform::XpcRemoteProxy& control) {
        control.call(&Control::executionResponseForWaitingProcess, buffer);
      },
      [log = log_, path = event.filePath.value_or(""), pid = event.pid.value_or(0),
       deny](const std::string& why) {
        log.warning(
            "The answer ({}) to the launch of {} by process {} could not be sent ({}): the launch "
            "waits for the enforcement service's deadline",
            deny ? "deny" : "allow", path, pid, why);
      });
}

// Carries out a window or notification action for the request filed under index. An unknown index,
// such as one already removed by an earlier action, is ignored, which makes a second close
// harmless. So are action numbers above QELMessageActionCancelled.
void QELNotificationManager::takeAction(std::uint64_t action, std::uint32_t index) {
  log_.debug("Taking action {} for index {}.", action, index);
  // Held to the end of the method, including the calls to removeObjects that take it again, so two
  // actions on one request cannot overlap.
  std::lock_guard lock(pendingEventsMutex_);
  const auto found = pendingEvents_.find(index);
  if (found == pendingEvents_.end() || action > QELMessageActionCancelled) return;
  // This must be a copy of the pointer, not a reference into the map: removeObjects erases the map
  // entry while event still refers to the request's data.
  const auto request = found->second;
  const auto& event = request->storedEvent();
  switch (action) {
    case QELMessageActionClosed:
    case QELMessageActionCancelled:
      switch (event.operation.value_or(0)) {
        case qel::EventOperation::fileCopyInstall:
          sendCompleteCopyInstall(request, qel::EventResponse::denied);
          break;
        case qel::EventOperation::installHelper:
          eventIsPendingInstallOrCopy(event, true);
          break;
        // A cancelled sudo window sends -2 and a closed one sends denied, so the receiver can tell
        // them apart.
        case qel::EventOperation::sudoPlugin:
          sendCompleteSudoPlugin(
              request, action == QELMessageActionCancelled ? -2 : qel::EventResponse::denied);
          break;
        case qel::EventOperation::jitElevatedAccess:
          onMain([](QELNotificationManager& self) {
            self.dependencies_.app->setJitMode(qel::QELJITModeOff);
          });
          break;
        default:
          break;
      }
      // Just-in-time requests are skipped because their path is this program's own, not that of a
      // file awaiting approval.
      if (!event.isJITElevatedAccessOperation())
        cancelAdvancedMessageActionTarget(event.filePath.value_or(""));
      removeObjects(request);
      return;
    case QELMessageActionGoAhead:
      if (!event.isJITElevatedAccessOperation()) {
        launch(request);
      } else {
        // A request verified offline gets its expiry from the local clock. With a one-time
        // duration of 300 seconds, verification at 10:00:00 gives 10:05:00. It has to be set
        // before the capture further down reads expiryTime().
        if (event.isOfflineApprovalFallbackAllowed() &&
            request->status() == Status::offlineVerified) {
          request->setExpiryTime(dependencies_.clock() +
                                 dependencies_.jitOneTimeApprovalDuration());
          postNotificationWithEventRequest(request, Status::approved);
          removeMessageController(index);
        }
        onMain([expiry = request->expiryTime()](QELNotificationManager& self) {
          self.dependencies_.app->activateJITElevatedAccessUntil(expiry);
        });
      }
      removeObjects(request);
      return;
    // Announces the approval and closes the window, but leaves the request in pendingEvents_. A
    // later QELMessageActionGoAhead with the same index therefore still finds it.
    case QELMessageActionAnnounce:
      postNotificationWithEventRequest(request, Status::approved);
      removeMessageController(index);
      return;
  }
}

// Answers a file copy with a modified copy of the event, leaving the request's own event
// untouched.
void QELNotificationManager::sendCompleteCopyInstall(
    const std::shared_ptr<qel::QELEventRequest>& request, std::int64_t response) {
  const auto& event = request->storedEvent();
  log_.debug("Triggering send of complete copy install event '{}' for '{}' with response '{}'.",
             indexOf(event), event.filePath.value_or(""), response);
  auto copy = event.copy();
  copy.response = response;
  // When the file belongs to a bundle, the bundle's path replaces that of the executable in the
  // answer. If the file cannot be read or has no bundle, the original path stays.
  if (auto info = qel::QELFileInfo::initWithPath(event.filePath.value_or("")))
    if (auto bundlePath = (*info)->bundlePath()) copy.filePath = *bundlePath;
  toControl("copyInstallCompletion:", [copy](platform::XpcRemoteProxy& control) {
    control.call(&Control::copyInstallCompletion, Event(copy));
  });
  // Approval withdraws the action target here because the go-ahead branch of takeAction does not.
  // On closing or cancelling, takeAction does it itself. The original file path is used, not the
  // bundle path sent above.
  if (response == qel::EventResponse::allowCopy)
    cancelAdvancedMessageActionTarget(event.filePath.value_or(""));
}

// Answers a waiting sudo command. It is reached from a window action through takeAction or launch,
// and directly from statusChanged when an approval request is decided.
void QELNotificationManager::sendCompleteSudoPlugin(
    const std::shared_ptr<qel::QELEventRequest>& request, std::int64_t response) {
  const auto& event = request->storedEvent();
  log_.debug("Triggering send of complete sudo plugin event '{}' for '{}' with response '{}'.",
             indexOf(event), event.filePath.value_or(""), response);
  auto copy = event.copy();
  copy.response = response;
  toControl("evaluateSudoCommandCompletion:", [copy](platform::XpcRemoteProxy& control) {
    control.call(&Control::evaluateSudoCommandCompletion, Event(copy));
  });
  if (response == qel::EventResponse::commandLineElevated)
    cancelAdvancedMessageActionTarget(event.filePath.value_or(""));
}

// Undoes the registration made when the event was shown: observer, request, then window. The
// observer goes first so that later changes to the request no longer reach this manager, even if
// the request lives on elsewhere, as in jitEventRequest_.
void QELNotificationManager::removeObjects(const std::shared_ptr<qel::QELEventRequest>& request) {
  const auto index = indexOf(request->storedEvent());
  std::lock_guard lock(pendingEventsMutex_);
  log_.debug("Removing self observer for event request '{}'.", index);
  if (const auto key = statusObservers_.find(index); key != statusObservers_.end()) {
    request->removeStatusObserver(key->second);
    statusObservers_.erase(key);
  }
  // The caller's reference may point into this very map, as in helperCallback. That is why index
  // was copied at the start and request is not touched after this line.
  pendingEvents_.erase(index);
  log_.debug("Removing event request for index '{}', current count = {}.", index,
             pendingEvents_.size());
  // Takes messageControllersMutex_ while pendingEventsMutex_ is held. Code that needs both must
  // keep this order, or two threads can block each other.
  removeMessageController(index);
}

// Does nothing for an unknown index, so the go-ahead that follows an announcement, whose window is
// already gone, passes through unharmed. The posted step owns the controller, which therefore
// survives its removal from the map until it is closed.
void QELNotificationManager::removeMessageController(std::uint32_t index) {
  std::lock_guard lock(messageControllersMutex_);
  const auto found = messageControllers_.find(index);
  if (found == messageControllers_.end()) return;
  onMain([controller = found->second](QELNotificationManager&) { controller->close(); });
  messageControllers_.erase(found);
  log_.debug("Message controllers after remove count = {}", messageControllers_.size());
}

// Lets an approved request proceed. Sudo commands, installer packages and file copies are answered
// by message, since the service or helper is waiting for them. Other operations were refused when
// they first ran, so the program is started again here, or its settings pane opened.
void QELNotificationManager::launch(const std::shared_ptr<qel::QELEventRequest>& request) {
  const auto& event = request->storedEvent();
  switch (event.operation.value_or(0)) {
    case qel::EventOperation::sudoPlugin:
      sendCompleteSudoPlugin(request, qel::EventResponse::commandLineElevated);
      return;
    case qel::EventOperation::installHelper:
      eventIsPendingInstallOrCopy(event, false);
      return;
    case qel::EventOperation::fileCopyInstall:
      sendCompleteCopyInstall(request, qel::EventResponse::allowCopy);
      return;
    default:
      break;
  }
  const auto path = event.filePath.value_or("");
  log_.debug("Performing app event evaluation for {}", path);
  auto info = qel::QELFileInfo::initWithPath(path);
  // Just bundles with an information list can be started again from here; a bare executable is
  // logged and left for the user to run.
  if (!info || !(*info)->bundle() || !(*info)->infoPlist()) {
    log_.error("Dealing with a non-app bundle executable - '{}'", path);
    return;
  }
  if (const auto bundlePath = (*info)->bundlePath();
      bundlePath && systemSettingsInfo_.contains(*bundlePath)) {
    log_.debug("Dealing with a System Settings pane - '{}'!", path);
    const auto extension = getExtensionForPath(*bundlePath);
    {
      // A pane the catalogue does not know is not opened, nor one kept for an earlier request.
      std::lock_guard lock(systemSettingsMutex_);
      extensionForPaneToOpen_ = extension;
    }
    // A false result means no termination callback is awaited, so the pane is opened directly.
    // Otherwise systemSettingsDidTerminate opens it. Both take the value with an exchange under
    // the mutex, so one request cannot open the pane twice.
    if (!initiateSystemSettingsTermination()) {
      std::optional<std::string> pane;
      {
        std::lock_guard lock(systemSettingsMutex_);
        pane = std::exchange(extensionForPaneToOpen_, std::nullopt);
      }
      if (pane) openSystemSettingsPaneWithExtension(*pane);
    }
    return;
  }
  log_.debug("Dealing with an app bundle - '{}'!", path);
  // The executable that was evaluated, started again from a descriptor of that very file.
  dependencies_.startProgram(path, event.vnode_id, {});
}

// Looks up the extension that opens a settings pane, or returns nothing for a path outside the
// catalogue.
std::optional<std::string> QELNotificationManager::getExtensionForPath(
    const std::string& path) const {
  // macOS 14 keeps the transfer-or-reset pane in the general settings' extension.
  constexpr std::string_view kTransferReset =
      "/System/Library/ExtensionKit/Extensions/TransferResetExtension.appex";
  constexpr std::string_view kGeneralSettings =
      "/System/Applications/System Settings.app/Contents/PlugIns/GeneralSettings.appex";
  // With major version 14, the transfer-or-reset path is looked up as the general settings path.
  // With 13 or 15 the same path is looked up unchanged.
  const auto key = dependencies_.macOSMajorVersion == 14 && path == kTransferReset
                       ? std::string(kGeneralSettings)
                       : path;
  const auto found = systemSettingsInfo_.find(key);
  if (found == systemSettingsInfo_.end()) return std::nullopt;
  return found->second;
}

bool QELNotificationManager::initiateSystemSettingsTermination() {
  log_.debug("Terminating System Settings...");
  // The weak pointer lets the callback arrive after the manager is gone without keeping it alive
  // until then.
  return dependencies_.desktop->terminateSettingsApplication([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->systemSettingsDidTerminate();
  });
}

void QELNotificationManager::systemSettingsDidTerminate() {
  std::optional<std::string> pane;
  {
    std::lock_guard lock(systemSettingsMutex_);
    pane = std::exchange(extensionForPaneToOpen_, std::nullopt);
  }
  // Empty when the pane was unknown to the catalogue or launch has already taken it; there is then
  // nothing to reopen.
  if (!pane) return;
  if (openSystemSettingsPaneWithExtension(*pane))
    log_.info("Successfully opened System Settings pane with extension: '{}'.", *pane);
  else
    log_.info("Could not open System Settings Pane with extension: '{}'.", *pane);
}

bool QELNotificationManager::openSystemSettingsPaneWithExtension(const std::string& extension) {
  return dependencies_.desktop->openSettingsPane(extension);
}

void QELNotificationManager::closeCoreServicesUIAgentWindow() {
  dependencies_.desktop->closeCannotOpenDialog();
}

// Opens a package once its evaluation is final. Denied is the one response that stops it: a
// time-out, an absence of policies and even an unexpected value still launch the installer, so a
// new refusing response needs its own case here.
void QELNotificationManager::processInstallEvent(const qel::QELStoredEvent& entry) {
  log_.debug("Processing install event {} received from helper callback...", indexOf(entry));
  switch (entry.response.value_or(0)) {
    case qel::EventResponse::installWillBeElevated:
      log_.debug("Installer will be elevated, launching.");
      break;
    case qel::EventResponse::installNotElevated:
      log_.debug("Installer will not be elevated, still launching.");
      break;
    case qel::EventResponse::noPolicies:
      log_.debug("Installer has no policies that apply, still launching.");
      break;
    case qel::EventResponse::timeout:
      log_.debug("Installer helper timeout, launching installer.");
      break;
    case qel::EventResponse::denied:
      log_.info("Installer helper denied. Closing.");
      return;
    default:
      log_.notice("Unexpected response {}, launching installer.", entry.response.value_or(0));
  }
  const auto path = entry.filePath.value_or("");
  // When the service handles installer packages itself, the action target is left in place and not
  // withdrawn from this side.
  if (!dependencies_.daemonHandlesInstallerPackages) cancelAdvancedMessageActionTarget(path);
  log_.info("Opening {} with Installer", path);
  // The path is resolved against the system root, and no file id is passed below, because the id
  // on record belongs to the package and not to the installer program.
  const auto installer = platform::SystemRoot::resolve(std::string(kInstallerPath)).string();
  if (!dependencies_.startProgram(installer, std::nullopt, {path}))
    log_.error("Failed to open {} with Installer", path);
}

// Registers a package the user opened and asks the service to evaluate it. The true result means
// the request was queued, not that the package was allowed or opened; that outcome arrives through
// helperCallback.
bool QELNotificationManager::openInstallerPackageAtPath(const std::string& path) {
  qel::QELStoredEvent event;
  // Pending entries are matched by comparing path strings, so the path is made absolute and
  // normalized first: "/tmp/a/../b.pkg" becomes "/tmp/b.pkg".
  event.filePath = std::filesystem::absolute(path).lexically_normal().string();
  // The manager's own pid marks the event as one without a held process, so the early deny in
  // internalPostAdvancedMessageForEvent passes over it.
  event.pid = dependencies_.ownPid;
  event.executingUser = std::to_string(::getuid());
  event.operation = qel::EventOperation::installHelper;
  event.vnode_id = fileIdOf(*event.filePath);
  if (!event.vnode_id) log_.error("Could not stat file {} (errno={})", *event.filePath, errno);
  {
    // The entry is stored before the request goes out. In the opposite order a quick response
    // could reach helperCallback and find nothing to match.
    std::lock_guard lock(pendingInstallEventsMutex_);
    pendingInstallEvents_.push_back(event);
  }
  toControl("installPackageForUser:", [event](platform::XpcRemoteProxy& control) {
    control.call(&Control::installPackageForUser, Event(event));
  });
  log_.info("Open installer package {}", *event.filePath);
  return true;
}

// Copies the just-in-time policy's settings and message into the event. It returns false before
// changing the event when the policy id or its action is missing, so the caller can report a bad
// policy.
bool QELNotificationManager::setupJITAdminPolicyPropertiesForEvent(
    qel::QELStoredEvent& event, const qel::PolicySnapshot& config) {
  const auto policyId = config.jitAdminRequestPolicyId();
  const auto& action = config.jitAdminRequestAction();
  if (!policyId || !action) return false;
  event.agentId = config.values.machineId;
  event.policyId = policyId->uuidString();
  event.approvalTypeId = action->approvalTypeId;
  event.offlineApprovalFallbackAllowed = qel::QELJITApprovalGrants::allowsOfflineFallback(*action);
  event.justificationRequired = action->shouldShowJustificationBox();
  event.showMessage = true;
  event.title = action->title;
  // The names are the user's and the machine's: escaped so they add no markup.
  auto message = action->message.value_or("");
  message = qel::QELHelperMethods::substituteKey(
      "user-name", message, qel::ActionUtilities::escapedForHtml(event.executingUser.value_or("")));
  message = qel::QELHelperMethods::substituteKey(
      "computer-name", message, qel::ActionUtilities::escapedForHtml(dependencies_.computerName()));
  message = qel::QELHelperMethods::substituteKey("app-name", message, "JIT Admin Privileges");
  event.message = message;
  qel::ActionUtilities::applyDefaultStyleToHTMLMessageIfNeeded(event);
  return true;
}

// Opens the approval dialog for just-in-time rights as an event about this program itself. Returns
// false, after notifying the user, when the policy cannot be used; true means the dialog was
// requested, not that rights were granted.
bool QELNotificationManager::postAdvancedMessageForJITElevatedAccessApproval() {
  qel::QELStoredEvent event;
  event.pid = dependencies_.ownPid;
  event.parentPid = ::getppid();
  std::error_code error;
  // With the error code, a link that cannot be read gives an empty path and no exception. The file
  // id lookup below then fails and is logged, and the request goes on without an id.
  event.filePath =
      std::filesystem::read_symlink("/proc/self/exe", error).lexically_normal().string();
  event.executingUser =
      qel::QELUserInfo::getUserNameForUid(::getuid()).value_or(std::to_string(::getuid()));
  event.operation = qel::EventOperation::jitElevatedAccess;
  event.vnode_id = fileIdOf(*event.filePath);
  if (!event.vnode_id) log_.error("Could not stat file {} (errno={})", *event.filePath, errno);
  const auto config = dependencies_.jitPolicy();
  if (!config || !setupJITAdminPolicyPropertiesForEvent(event, *config)) {
    postNotificationWithCustomMessage(
        std::string(qel::QELJITElevatedAccessNotificationErrorIncorrectPoliciesText),
        std::string(qel::QELJITElevatedAccessNotificationTitle));
    log_.info(
        "Could not show the Approval Dialog because of the incorrect JIT Admin Privileges policy.");
    return false;
  }
  // The enforcement service finds the approval as this user's request from this program, on
  // the configured server.
  event.executingUserSID = qel::QELUserInfo::getSidForUid(::getuid());
  event.baseUrl =
      qel::QELWebClient([config] { return config; }, [] { return std::optional<std::string>(); })
          .baseUrl();
  // The event is passed as a copy, since it is used again below for the stored record. Showing the
  // dialog comes first, so computing digests does not delay it.
  postAdvancedMessage(event);
  if (config->sendPolicyEventForJITAdminRequest()) {
    log_.debug(
        "Log Policy Events for the JIT Admin Privileges policy is enabled. Sending the event. ");
    // The stored event describes this program as the request's: its digests and command line.
    auto stored = event;
    describeOwnProgram(stored, config->values.inventoryHashAlgorithmIds);
    toControl("storeJITElevatedAccessEvent:", [stored](platform::XpcRemoteProxy& control) {
      control.call(&Control::storeJITElevatedAccessEvent, Event(stored));
    });
  }
  return true;
}

std::shared_ptr<qel::QELEventRequest> QELNotificationManager::jitEventRequest() const {
  std::lock_guard lock(jitMutex_);
  return jitEventRequest_;
}

// Reacts to a new request status along two tracks. An event with an approvalTypeId follows the
// approval track even if it also has an authenticator; otherwise the authenticator track maps the
// sign-in result to a notification or an action. Events with neither are ignored.
void QELNotificationManager::statusChanged(const std::shared_ptr<qel::QELEventRequest>& request,
                                           std::int64_t old, std::int64_t now) {
  log_.debug("Event request status change - old '{}' -> new '{}'.", old, now);
  if (old == now) {
    log_.debug("Event request status old == new, no-op.");
    return;
  }
  const auto& event = request->storedEvent();
  const auto index = indexOf(event);
  if (event.approvalTypeId) {
    log_.debug("Event {} approvalTypeId = {}", index, *event.approvalTypeId);
    if (now != Status::approved && now != Status::denied) return;
    if (event.isJITElevatedAccessOperation() && now == Status::approved) {
      // The approved request is kept here because takeAction below drops it from pendingEvents_,
      // while jitEventRequest() must still return it.
      std::lock_guard lock(jitMutex_);
      jitEventRequest_ = request;
      // A response without an expiry gets the one-time duration: approval at 10:00:00 with 600
      // seconds ends at 10:10:00. An expiry already set is kept. This precedes the notification
      // and the activation, which work from the request.
      if (!request->expiryTime())
        request->setExpiryTime(dependencies_.clock() + dependencies_.jitOneTimeApprovalDuration());
    }
    postNotificationWithEventRequest(request, now);
    // A sudo command is waiting for its answer, so both outcomes are sent at once without a
    // further click. An ordinary application gets just the notification, and its launch waits for
    // the user's action.
    if (event.isSudoPluginOperation()) {
      log_.debug("sending sudo plugin approval request result: ({}) {}", now, index);
      sendCompleteSudoPlugin(request, now == Status::approved
                                          ? qel::EventResponse::commandLineElevated
                                          : qel::EventResponse::denied);
      return;
    }
    // The enforcement service finds and consumes the approval itself before it grants rights.
    if (event.isJITElevatedAccessOperation())
      takeAction(now == Status::approved ? QELMessageActionGoAhead : QELMessageActionClosed, index);
    return;
  }
  if (!event.authenticatorConfiguration) return;
  log_.debug("Event {} authenticationClientId = {}", index,
             event.authenticatorConfiguration->clientId.value_or(""));
  switch (now) {
    case Status::pending:
      postNotificationWithEventRequest(request, Status::pending);
      return;
    case Status::approved:
      takeAction(QELMessageActionGoAhead, index);
      return;
    case Status::denied:
      // The time-out notification is posted only if the running session could be cancelled;
      // otherwise the failure is logged and the user sees no message from here.
      if (dependencies_.authenticators->cancelCurrentSession())
        postNotificationWithEventRequest(request, Status::denied);
      else
        log_.error("Failed to cancel current authentication session");
      return;
    case Status::cancelled:
      takeAction(QELMessageActionCancelled, index);
      return;
    default:
      return;
  }
}

// Compares successive server responses for one request. The first response has no predecessor, so
// it cannot count as a change to an active approval, but its metadata is still examined.
void QELNotificationManager::responseChanged(const std::shared_ptr<qel::QELEventRequest>& request,
                                             const std::optional<ApprovalRequestResponse>& old,
                                             const std::optional<ApprovalRequestResponse>& now) {
  if (!now) return;
  if (old) {
    const bool wasApproved = old->approvalStatus() == ApprovalRequestResponse::kApproved;
    const auto status = now->approvalStatus();
    // Approved until 10:00 followed by approved until 11:00 is an update, and approved followed by
    // denied is a revocation. Approved twice with the same expiry does nothing, and neither does a
    // first approval after pending.
    if (wasApproved && (status == ApprovalRequestResponse::kDenied ||
                        (status == ApprovalRequestResponse::kApproved &&
                         old->expiryTime() != now->expiryTime()))) {
      log_.debug("Processing updates for active approval '{}'.", indexOf(request->storedEvent()));
      makeActiveApprovalUpdates(request, *old, *now);
    }
  }
  const auto found = now->metadata().find(MessageTemplate::requestNumberKey());
  // A JSON null counts as no request number, the same as an absent key.
  if (found == now->metadata().end() || found->second.is_null()) return;
  const auto number = MessageTemplate::valueText(found->second);
  log_.debug("Got ritm number '{}'", number);
  // The number is passed on just while approval is pending; a later response that repeats it does
  // not set it again.
  if (now->approvalStatus() == ApprovalRequestResponse::kPending)
    onMain([number](QELNotificationManager& self) {
      self.dependencies_.app->setServiceNowRitmNumber(number);
    });
}

// Tells the user and the application that an approval already in force was withdrawn or given a
// new end time. The caller has checked that the old response was an approval.
void QELNotificationManager::makeActiveApprovalUpdates(
    const std::shared_ptr<qel::QELEventRequest>& request, const ApprovalRequestResponse& old,
    const ApprovalRequestResponse& now) {
  const auto& event = request->storedEvent();
  if (now.approvalStatus() == ApprovalRequestResponse::kDenied) {
    if (event.isJITElevatedAccessOperation()) {
      onMain([](QELNotificationManager& self) {
        self.dependencies_.app->setJitMode(qel::QELJITModeRevoked);
      });
    } else {
      // The message shows just the last path component, so "/opt/tools/report" appears as
      // "report".
      postNotificationWithCustomMessage(
          fmt::format("The approval for '{}' has been revoked by your administrator.",
                      std::filesystem::path(event.filePath.value_or("")).filename().string()),
          "Approval Revoked");
    }
    return;
  }
  if (old.expiryTime() == now.expiryTime()) return;
  onMain([expiry = now.expiryTime()](QELNotificationManager& self) {
    self.dependencies_.app->updateJitActiveApprovalExpiryDateWith(expiry);
  });
  // An approval can lose its expiry as well as change it; the text then reads "(none)" and the
  // application receives an empty value.
  const auto shown = now.expiryTime() ? formatExpiry(*now.expiryTime()) : std::string("(none)");
  log_.debug("The JIT active approval '{}' has a new expiration time: {}", indexOf(event), shown);
  postNotificationWithCustomMessage(
      fmt::format("The expiration time has been changed by your administrator to {}.", shown),
      std::string(qel::QELJITElevatedAccessNotificationTitle));
}

// Returns a shared pointer, so the request stays valid for the caller even if removeObjects drops
// it right after the lock is released. Null means no request is pending under that index.
std::shared_ptr<qel::QELEventRequest> QELNotificationManager::pendingEvent(
    std::uint32_t index) const {
  std::lock_guard lock(pendingEventsMutex_);
  const auto found = pendingEvents_.find(index);
  return found == pendingEvents_.end() ? nullptr : found->second;
}

std::shared_ptr<QELMessageWindowController> QELNotificationManager::messageController(
    std::uint32_t index) const {
  std::lock_guard lock(messageControllersMutex_);
  const auto found = messageControllers_.find(index);
  return found == messageControllers_.end() ? nullptr : found->second;
}

// Returns a copy taken under the lock, so the caller can walk it while other threads add or remove
// entries; later changes do not show in it.
std::vector<qel::QELStoredEvent> QELNotificationManager::pendingInstallEvents() const {
  std::lock_guard lock(pendingInstallEventsMutex_);
  return pendingInstallEvents_;
}

}  // namespace trelvan
