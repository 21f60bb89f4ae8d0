/*
 * Connects the application to the enforcement service and carries timed elevated access from
 * request through grant to expiry. initApp builds the manager, the status item and the link that
 * the later steps use. setJitMode is the hub for mode changes: it tells the service and the user,
 * then refreshes the menu, and the refresh also sends the state over the utility connection.
 * Setting an expiry date starts a one-second countdown that comes back to setJitMode when time is
 * up. Service replies and configuration changes are posted to the main executor through onMain;
 * the utility connection has its own mutex, as its handlers set it too.
 */
#include "app/delegate/QELAppDelegate.h"

#include <unistd.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <thread>

#include "app/delegate/WeakAppDelegateHooks.h"
#include "enforcement/policy/config/QELConfigurator.h"
#include "enforcement/policy/helpers/RemainingTime.h"
#include "enforcement/policy/records/QELUserInfo.h"
#include "enforcement/policy/xpc/QELDaemonControlXPC.h"
#include "enforcement/policy/xpc/QELXPCControlInterface.h"

namespace trelvan {
namespace {

using namespace std::chrono_literals;

// The returned handle owns the timer, and letting go of it cancels the work. A timer that expired
// just before can no longer be cancelled, as its handler is already queued without an error; the
// handler therefore also checks that the timer still exists.
QELAppDelegate::Scheduler timerScheduler(asio::any_io_executor main) {
  return [main](std::chrono::duration<double> delay, std::function<void()> work) {
    auto timer = std::make_shared<asio::steady_timer>(
        main, std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay));
    timer->async_wait([weak = std::weak_ptr(timer), work = std::move(work)](std::error_code error) {
      if (!error && weak.lock()) work();
    });
    return std::shared_ptr<void>(timer.get(), [timer](void*) mutable { timer->cancel(); });
  };
}

}  // namespace

std::optional<std::string> QELAppDelegate::Dependencies::missing() const {
  const std::pair<const char*, bool> required[] = {
      {"main executor", static_cast<bool>(main)},
      {"control sender", control != nullptr},
      {"notification manager factory", static_cast<bool>(makeManager)},
      {"status item", statusItem != nullptr},
      {"status item setting", static_cast<bool>(shouldShowStatusItem)},
      {"clock", static_cast<bool>(clock)},
      {"self-service opener", static_cast<bool>(openUtilityWindow)},
      {"About box", static_cast<bool>(openAboutBox)},
  };
  for (const auto& [name, present] : required)
    if (!present) return std::string("the application delegate's ") + name;
  return std::nullopt;
}

std::shared_ptr<QELAppDelegate> QELAppDelegate::create(Dependencies dependencies) {
  if (!dependencies.schedule) dependencies.schedule = timerScheduler(dependencies.main);
  if (!dependencies.notifications)
    dependencies.notifications = &InProcessNotificationCenter::defaultCenter();
  if (dependencies.pid == 0) dependencies.pid = ::getpid();
  if (!dependencies.userName)
    dependencies.userName = [] { return qel::QELUserInfo::getUserNameForUid(::getuid()); };
  return std::make_shared<QELAppDelegate>(Private{}, std::move(dependencies));
}

QELAppDelegate::QELAppDelegate(Private, Dependencies dependencies)
    : dependencies_(std::move(dependencies)) {
  // The status item may be shown before any mode change has refreshed the menu, so the title is
  // set here.
  menu_.jitTitle = std::string(qel::QELJITElevatedAccessStartTitle);
}

QELAppDelegate::~QELAppDelegate() {
  if (link_) link_->stop();
  link_.reset();
  utilityListener_.reset();
  std::lock_guard lock(utilityMutex_);
  // The connection's handlers hold this object weakly and find it gone by now, so an invalidation
  // handler run here returns before it takes the mutex.
  if (utilityConnection_) utilityConnection_->invalidate();
}

std::expected<void, QELNotifierServices::UtilityServiceFailure> QELAppDelegate::initApp() {
  if (manager_) return {};
  // The manager comes first, since the utility service and the link are built on it. Its hooks
  // hold this object weakly, so that the two do not keep each other alive.
  manager_ = dependencies_.makeManager(std::make_shared<WeakAppDelegateHooks>(weak_from_this()));
  // A second start of the application finds the service taken and goes before showing anything.
  if (dependencies_.utilityService) {
    auto utility = QELNotifierServices::startUtilityService(manager_);
    if (!utility) return std::unexpected(utility.error());
    utilityListener_ = std::move(*utility);
  }
  if (dependencies_.shouldShowStatusItem && dependencies_.shouldShowStatusItem())
    setupMenuBarExtra();
  link_ = DaemonLink::create(manager_, dependencies_.control, dependencies_.notifierWait);
  link_->reconnect();
  log_.debug("Issuing reset of login processing delay...");
  toControl("resetLoginProcessingDelay", [](auto& control) {
    control.call(&qel::QELDaemonControlXPC::resetLoginProcessingDelay);
  });
  return {};
}

void QELAppDelegate::applicationOpenFiles(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  if (auto started = initApp(); !started) {
    log_.error("The application could not start: {}", started.error().reason);
    return;
  }
  // The enforcement service answers the package over its link: a package sent before the link
  // is made would have its answer dropped, and would never open.
  link_->whenLinked([main = dependencies_.main, weak = weak_from_this(), path = paths.front()] {
    // The link runs this on its own queue, while the manager is used from the main executor; the
    // delegate may be gone by either step, hence the weak pointer.
    asio::post(main, [weak, path] {
      if (auto self = weak.lock()) self->manager_->openInstallerPackageAtPath(path);
    });
  });
}

bool QELAppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
  log_.debug("Handling reopen event (hasVisibleWindows: {})", hasVisibleWindows ? 1 : 0);
  // applicationDidReceiveUserNotificationDefaultAction sets the flag, which holds back one reopen
  // and is cleared by it; the next reopen opens the window again.
  if (didReceiveUserNotificationDefaultAction_) {
    log_.debug("A user notification default action was received; taking no action");
    didReceiveUserNotificationDefaultAction_ = false;
  } else {
    log_.debug("Opening the Wrenfield window");
    openUtilityWindow();
  }
  return false;
}

void QELAppDelegate::agentConfigurationFileChanged(std::uint32_t flags) {
  if ((flags & kAttributesChanged) != 0) return;
  log_.info("The agent configuration file has changed.");
  dependencies_.notifications->post(kAgentConfigurationDidChange);
  onMain([](QELAppDelegate& delegate) { delegate.agentConfigurationChanged(); });
}

void QELAppDelegate::agentConfigurationChanged() {
  qel::QELConfigurator::sharedConfigurator().reloadConfigData();
  // Both calls do nothing when the item is already in the wanted state, so a reload that changes
  // nothing leaves it untouched.
  if (dependencies_.shouldShowStatusItem && dependencies_.shouldShowStatusItem())
    setupMenuBarExtra();
  else
    tearDownMenuBarExtra();
}

void QELAppDelegate::sessionDidBecomeActive(bool active) {
  if (!link_) return;
  // The link must be allowed before it is asked to connect. A session that goes inactive gives up
  // its access: setJitMode ends an active one at the service and cancels the approval timer of a
  // request, if there is one.
  link_->setShouldConnect(active);
  if (active)
    link_->reconnect();
  else
    setJitMode(qel::QELJITModeOff);
}

void QELAppDelegate::openUtilityWindow() {
  if (dependencies_.openUtilityWindow) dependencies_.openUtilityWindow();
}

void QELAppDelegate::openAboutBox() {
  if (dependencies_.openAboutBox) dependencies_.openAboutBox();
}

void QELAppDelegate::setupMenuBarExtra() {
  if (shownMenu_ || !dependencies_.statusItem) return;
  // shownMenu_ both marks the item as shown and keeps what it shows; it stays empty without a
  // status item, so the later show and remove calls are not reached with a null one.
  shownMenu_ = menu_;
  dependencies_.statusItem->show(menu_);
  log_.debug("Status item initialized");
}

void QELAppDelegate::tearDownMenuBarExtra() {
  if (!shownMenu_) return;
  shownMenu_.reset();
  dependencies_.statusItem->remove();
}

void QELAppDelegate::toggleJITMode() {
  // A click while a request waits for approval matches neither branch and changes nothing.
  if (jitMode_ == qel::QELJITModeOff)
    setJitMode(qel::QELJITModeRequested);
  else if (jitMode_ == qel::QELJITModeActive)
    setJitMode(qel::QELJITModeOff);
}

void QELAppDelegate::setJitMode(qel::QELJITMode mode) {
  const auto old = jitMode_;
  // Set before the switch, since the steps below refresh the menu through setJitModeExpiryDate and
  // must find the new mode.
  jitMode_ = mode;
  switch (mode) {
    case qel::QELJITModeOff:
    case qel::QELJITModeRevoked:
      if (mode == qel::QELJITModeOff)
        if (auto request = manager_ ? manager_->jitEventRequest() : nullptr)
          request->cancelActiveApprovalTimer();
      // Only access that was active is reported as ended; a request given up before its grant
      // sends no end call and no notice from here.
      if (old == qel::QELJITModeActive) {
        setJitModeExpiryDate(std::nullopt);
        toControl("endJITElevatedAccessForUser:pid:",
                  [user = dependencies_.userName().value_or(""), pid = dependencies_.pid](auto& c) {
                    c.call(&qel::QELDaemonControlXPC::endJITElevatedAccessForUser, user,
                           static_cast<std::int32_t>(pid));
                  });
        if (mode == qel::QELJITModeRevoked) {
          // Revoked picks the notice and then falls back to Off; the utility connection has
          // already been sent Revoked by the refresh inside setJitModeExpiryDate, and gets Off
          // from the one at the end.
          notifyUser(qel::QELJITElevatedAccessNotificationRevokedText);
          jitMode_ = qel::QELJITModeOff;
        } else {
          notifyUser(qel::QELJITElevatedAccessNotificationEndText);
        }
      }
      serviceNowRitmNumber_.reset();
      break;
    case qel::QELJITModeRequested:
      if (old == qel::QELJITModeOff) {
        menu_.jitEnabled = false;
        if (!manager_ || !manager_->postAdvancedMessageForJITElevatedAccessApproval())
          jitMode_ = qel::QELJITModeOff;
      }
      break;
    case qel::QELJITModeActive:
      serviceNowRitmNumber_.reset();
      break;
  }
  updateJITModeMenuItemTitle();
}

void QELAppDelegate::activateJITElevatedAccessUntil(std::optional<Clock::time_point> expiry) {
  const auto user = dependencies_.userName();
  if (!user) {
    log_.error("Unable to get username for '{}'.", ::getuid());
    notifyUser(qel::QELJITElevatedAccessNotificationErrorText);
    setJitMode(qel::QELJITModeOff);
    return;
  }
  // A missing expiry becomes -1, so the check below refuses it along with one already past; an
  // expiry of exactly now gives 0 and goes on.
  const auto interval =
      expiry ? std::chrono::duration<double>(*expiry - dependencies_.clock()).count() : -1.0;
  if (interval < 0) {
    log_.error("Invalid time interval for the elevated JIT access.");
    notifyUser(qel::QELJITElevatedAccessNotificationErrorText);
    setJitMode(qel::QELJITModeOff);
    return;
  }
  // Whole seconds are sent, so 299.9 s left goes out as 299, while the exact date is kept for the
  // countdown. The reply may come late, so it holds the delegate weakly and goes through onMain.
  dependencies_.control->sendAwaitingReply(
      "activateJITElevatedAccessForUser:pid:accessTime:withReply:",
      [weak = weak_from_this(), user = *user, pid = dependencies_.pid,
       seconds = static_cast<std::uint64_t>(interval), date = *expiry](auto& control) {
        control.call(
            &qel::QELDaemonControlXPC::activateJITElevatedAccessForUser, user,
            static_cast<std::int32_t>(pid), seconds,
            platform::XpcReply<bool>([weak, date](bool granted) {
              if (auto self = weak.lock())
                self->onMain([granted, date](QELAppDelegate& delegate) {
                  if (granted) {
                    // The mode comes before the date: setting the date runs the first countdown
                    // tick at once, which ends access only in Active mode, as when the grant
                    // arrives after its expiry.
                    delegate.setJitMode(qel::QELJITModeActive);
                    delegate.setJitModeExpiryDate(date);
                  } else {
                    delegate.notifyUser(qel::QELJITElevatedAccessNotificationNotGrantedText);
                    delegate.setJitMode(qel::QELJITModeOff);
                  }
                });
            }));
      });
}

void QELAppDelegate::updateJitActiveApprovalExpiryDateWith(
    std::optional<Clock::time_point> expiry) {
  const auto left =
      expiry ? std::chrono::duration<double>(*expiry - dependencies_.clock()).count() : 0.0;
  // A missing or past expiry is sent as 0, because converting a negative double to an unsigned
  // integer is undefined; 90.7 s is sent as 90.
  toControl("updateJitActiveApprovalAccessTimeWith:",
            [seconds = static_cast<std::uint64_t>(std::max(left, 0.0))](auto& control) {
              control.call(&qel::QELDaemonControlXPC::updateJitActiveApprovalAccessTimeWith,
                           seconds);
            });
  setJitModeExpiryDate(expiry);
}

void QELAppDelegate::setServiceNowRitmNumber(std::optional<std::string> number) {
  serviceNowRitmNumber_ = std::move(number);
  updateJITModeMenuItemTitle();
}

void QELAppDelegate::setJitModeExpiryDate(std::optional<Clock::time_point> date) {
  jitModeExpiryDate_ = date;
  if (!date) {
    countdown_.reset();
    warnings_.clear();
  } else {
    setupJITModeExpirationTimer();
  }
  updateJITModeMenuItemTitle();
}

void QELAppDelegate::setupJITModeExpirationTimer() {
  countdown_.reset();
  warnings_.clear();
  if (!jitModeExpiryDate_) {
    log_.error("JIT mode expiry date is invalid.");
    return;
  }
  const auto expiry = *jitModeExpiryDate_;
  // The first tick may find the time up and clear the date through setJitMode, so the lines after
  // it work on the local copy; less than a second is then left and no warning is added.
  countdownTick(expiry);
  const auto left = std::chrono::duration<double>(expiry - dependencies_.clock());
  // Ten minutes left gives warnings after 300 s and 480 s; four minutes gives only the second one,
  // after 120 s, and exactly 300 s left is too late for the first.
  for (const auto& [before, label] : {std::pair{300s, "5 minutes"}, std::pair{120s, "2 minutes"}})
    if (left > before)
      warnings_.push_back(dependencies_.schedule(
          left - before, [weak = weak_from_this(), expiry, label = std::string(label)] {
            if (auto self = weak.lock()) self->postCountdownWarning(expiry, label);
          }));
}

void QELAppDelegate::countdownTick(Clock::time_point expiry) {
  // Another tick a second from now would come after the expiry, so access ends up to a second
  // early.
  if (jitMode_ == qel::QELJITModeActive && expiry - dependencies_.clock() < 1s) {
    setJitMode(qel::QELJITModeOff);
    return;
  }
  updateJITModeMenuItemTitle();
  if (jitModeExpiryDate_ != expiry) return;
  countdown_ = dependencies_.schedule(1s, [weak = weak_from_this(), expiry] {
    if (auto self = weak.lock()) self->countdownTick(expiry);
  });
}

void QELAppDelegate::postCountdownWarning(Clock::time_point expiry, const std::string& label) {
  if (jitModeExpiryDate_ != expiry) {
    log_.debug(
        "Don't post countdown notification with a time description: {}. The expiration date "
        "has changed since the initial schedule.",
        label);
    return;
  }
  log_.debug("Posting countdown notification with a time description: {}", label);
  notifyUser(
      fmt::format(fmt::runtime(qel::QELJITElevatedAccessNotificationYouHaveLessThanText), label));
}

void QELAppDelegate::updateJITModeMenuItemTitle() {
  switch (jitMode_) {
    case qel::QELJITModeOff:
    case qel::QELJITModeRevoked:
      menu_ = {std::string(qel::QELJITElevatedAccessStartTitle), true, std::nullopt};
      break;
    case qel::QELJITModeRequested:
      menu_.jitEnabled = false;
      menu_.jitTitle = std::string(qel::QELJITElevatedAccessWaitingForApprovalTitle);
      if (serviceNowRitmNumber_) menu_.jitTitle += " " + *serviceNowRitmNumber_;
      menu_.tooltip.reset();
      break;
    case qel::QELJITModeActive:
      // Between the grant's mode change and its date the menu stays as it was, since there is no
      // time to show yet.
      if (jitModeExpiryDate_) {
        const auto left = qel::remainingTime(dependencies_.clock(), *jitModeExpiryDate_);
        menu_ = {fmt::format("{} (expire in {})", qel::QELJITElevatedAccessRemoveTitle, left), true,
                 fmt::format(fmt::runtime(qel::QELJITElevatedAccessExpireTooltip), left)};
      }
      break;
  }
  // menu_ is kept current even while the item is hidden, ready for setupMenuBarExtra; a shown item
  // is redrawn only on a difference, as the countdown comes here every second.
  if (shownMenu_ && *shownMenu_ != menu_) {
    shownMenu_ = menu_;
    dependencies_.statusItem->show(menu_);
  }
  updateJITModeStatusOfWrenfield();
}

void QELAppDelegate::setupUtilityConnection(platform::XpcEndpoint endpoint) {
  if (!endpoint.valid()) {
    log_.fault("Incorrect Wrenfield listener. Refusing to setup a connection.");
    return;
  }
  {
    std::lock_guard lock(utilityMutex_);
    if (auto old = std::exchange(utilityConnection_, nullptr)) old->invalidate();
  }
  auto connection = qel::QELXPCConnection::initClient(endpoint);
  if (!connection) {
    log_.fault("Failed to open connection to the Wrenfield.");
    return;
  }
  connection->setRemoteInterface(qel::QELXPCWrenfieldInterface::jitModeInterface());
  std::weak_ptr<QELAppDelegate> weak = weak_from_this();
  // The connection keeps its handlers, so a strong pointer to it in them would keep it alive for
  // good.
  std::weak_ptr<qel::QELXPCConnection> weakConnection = connection;
  connection->setAcceptedHandler([weak, weakConnection] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->utilityMutex_);
      // The connection is kept only once accepted; until then the thread that resumes it holds it.
      self->utilityConnection_ = weakConnection.lock();
    }
    self->onMain([](QELAppDelegate& delegate) { delegate.updateJITModeStatusOfWrenfield(); });
  });
  connection->setInvalidationHandler([weak, weakConnection] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->utilityMutex_);
    // An older connection that ends late must not drop the one that has since taken its place.
    if (self->utilityConnection_ == weakConnection.lock()) self->utilityConnection_.reset();
  });
  // The validation waits up to 2 s: not on the main executor.
  std::thread([connection] { connection->resume(); }).detach();
}

void QELAppDelegate::updateJITModeStatusOfWrenfield() {
  std::shared_ptr<qel::QELXPCConnection> connection;
  {
    std::lock_guard lock(utilityMutex_);
    // Copied out so that the call below is made without the mutex, which the connection's handlers
    // also take.
    connection = utilityConnection_;
  }
  auto proxy = connection ? connection->remoteObjectProxy() : std::nullopt;
  if (!proxy) return;
  std::optional<double> expiry;
  if (jitModeExpiryDate_)
    expiry = std::chrono::duration<double>(jitModeExpiryDate_->time_since_epoch()).count();
  log_.debug("Sending JIT mode status: mode = {}, date = {}, ritm = {}",
             static_cast<std::int64_t>(jitMode_), expiry ? std::to_string(*expiry) : "(null)",
             serviceNowRitmNumber_.value_or("(null)"));
  proxy->call(&qel::QELJITModeXPCProtocol::updateJITModeStatusWithMode,
              static_cast<std::int64_t>(jitMode_), expiry, serviceNowRitmNumber_);
}

void QELAppDelegate::applicationDidReceiveUserNotificationDefaultAction() {
  didReceiveUserNotificationDefaultAction_ = true;
}

void QELAppDelegate::notifyUser(std::string_view text) {
  if (manager_)
    manager_->postNotificationWithCustomMessage(
        std::string(text), std::string(qel::QELJITElevatedAccessNotificationTitle));
}

void QELAppDelegate::toControl(std::string what, QELControlSender::Message message) {
  dependencies_.control->send(std::move(what), std::move(message));
}

void QELAppDelegate::onMain(std::function<void(QELAppDelegate&)> step) {
  // The step does not run inside this call, even on the main executor; it is skipped if the
  // delegate has gone by the time its turn comes.
  asio::post(dependencies_.main, [weak = weak_from_this(), step = std::move(step)] {
    if (auto self = weak.lock()) step(*self);
  });
}

}  // namespace trelvan
