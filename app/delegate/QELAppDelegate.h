#pragma once

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/delegate/DaemonLink.h"
#include "app/delegate/InProcessNotificationCenter.h"
#include "app/delegate/StatusItem.h"
#include "app/notifications/AppDelegateHooks.h"
#include "app/notifications/QELControlSender.h"
#include "app/notifications/QELNotificationManager.h"
#include "app/notifications/QELNotifierServices.h"
#include "enforcement/policy/xpc/QELXPCConnection.h"
#include "platform/log/Logger.h"

namespace trelvan {

// Everything that lives as long as the application: the notification manager, the link the
// enforcement service calls back on, the utility service for the self-service application and
// the link back to it, the status item, and the just-in-time admin mode with its countdown.
// Toolkit-free: the Qt application supplies the status item and the windows, tests their
// recording stand-ins. Every entry point runs on the main executor.
class QELAppDelegate : public AppDelegateHooks,
                       public std::enable_shared_from_this<QELAppDelegate> {
 public:
  // Posted on the process's own notification center at each change of the agent
  // configuration file that is more than an attribute change.
  static constexpr std::string_view kAgentConfigurationDidChange = "QELAgentConfigurationDidChange";
  // The watcher's flag of a change to the file's owner or mode alone.
  static constexpr std::uint32_t kAttributesChanged = 8;

  using Clock = std::chrono::system_clock;
  // Runs the work on the main executor after the delay; dropping the handle cancels it.
  using Scheduler = std::function<std::shared_ptr<void>(std::chrono::duration<double> delay,
                                                        std::function<void()> work)>;

  struct Dependencies {
    asio::any_io_executor main;
    std::shared_ptr<QELControlSender> control;
    // Makes the notification manager with this delegate as its application.
    std::function<std::shared_ptr<QELNotificationManager>(std::shared_ptr<AppDelegateHooks>)>
        makeManager;
    std::shared_ptr<StatusItem> statusItem;
    // The user default "AlwaysShowMenuBarIcon", else the configuration's menu-bar setting.
    std::function<bool()> shouldShowStatusItem;
    std::function<Clock::time_point()> clock = [] { return Clock::now(); };
    Scheduler schedule;                                    // default: a timer on the main executor
    std::function<std::optional<std::string>()> userName;  // this process's user's
    pid_t pid = 0;                                         // default: this process
    std::function<void()> openUtilityWindow;
    std::function<void()> openAboutBox;
    bool utilityService = true;
    std::chrono::milliseconds notifierWait{5000};
    // Where the configuration change is announced; default: the process's center.
    InProcessNotificationCenter* notifications = nullptr;

    // The first dependency that is missing, by name (those create() fills in aside): the
    // start-up refuses to go on without it.
    std::optional<std::string> missing() const;
  };

  static std::shared_ptr<QELAppDelegate> create(Dependencies dependencies);
  ~QELAppDelegate() override;

  // Start-up, once: fails when the utility service is another process's (a second start), or
  // cannot be served.
  std::expected<void, QELNotifierServices::UtilityServiceFailure> initApp();
  // Starts up when it has not, then hands the first package to the enforcement service once it
  // is linked back (the others are left alone).
  void applicationOpenFiles(const std::vector<std::string>& paths);
  // A click on the status item or another start: opens the self-service application unless a
  // notification click caused it. Always false: nothing more happens.
  bool applicationShouldHandleReopen(bool hasVisibleWindows);
  // The configuration watcher's report, on its own thread: unless only the file's attributes
  // changed, the change is logged and announced here, and agentConfigurationChanged() follows
  // on the main executor.
  void agentConfigurationFileChanged(std::uint32_t flags);
  // The agent configuration file changed: the configuration is reloaded and the status item
  // follows it.
  void agentConfigurationChanged();
  // The user's login became, or stopped being, the one at the console.
  void sessionDidBecomeActive(bool active);

  // The status menu's actions.
  void openUtilityWindow();
  void openAboutBox();

  // AppDelegateHooks.
  void setJitMode(qel::QELJITMode mode) override;
  void activateJITElevatedAccessUntil(std::optional<Clock::time_point> expiry) override;
  void updateJitActiveApprovalExpiryDateWith(std::optional<Clock::time_point> expiry) override;
  void setServiceNowRitmNumber(std::optional<std::string> number) override;
  void setupUtilityConnection(platform::XpcEndpoint endpoint) override;
  void toggleJITMode() override;
  void applicationDidReceiveUserNotificationDefaultAction() override;

  qel::QELJITMode jitMode() const { return jitMode_; }
  std::optional<Clock::time_point> jitModeExpiryDate() const { return jitModeExpiryDate_; }
  const std::shared_ptr<QELNotificationManager>& notificationManager() const { return manager_; }
  const std::shared_ptr<DaemonLink>& daemonLink() const { return link_; }
  std::optional<StatusMenu> statusMenu() const { return shownMenu_; }

  struct Private {};
  QELAppDelegate(Private, Dependencies dependencies);

 private:
  void setupMenuBarExtra();
  void tearDownMenuBarExtra();
  void setJitModeExpiryDate(std::optional<Clock::time_point> date);
  void setupJITModeExpirationTimer();
  void countdownTick(Clock::time_point expiry);
  void postCountdownWarning(Clock::time_point expiry, const std::string& label);
  void updateJITModeMenuItemTitle();
  void updateJITModeStatusOfWrenfield();
  void notifyUser(std::string_view text);
  void toControl(std::string what, QELControlSender::Message message);
  void onMain(std::function<void(QELAppDelegate&)> step);

  Dependencies dependencies_;
  platform::Logger log_{"com.velmora.qel", "appdelegate"};
  std::shared_ptr<QELNotificationManager> manager_;
  std::unique_ptr<QELNotifierServices> utilityListener_;
  std::shared_ptr<DaemonLink> link_;
  mutable std::mutex utilityMutex_;
  std::shared_ptr<qel::QELXPCConnection> utilityConnection_;
  bool didReceiveUserNotificationDefaultAction_ = false;
  StatusMenu menu_;
  std::optional<StatusMenu> shownMenu_;
  qel::QELJITMode jitMode_ = qel::QELJITModeOff;
  std::optional<Clock::time_point> jitModeExpiryDate_;
  std::optional<std::string> serviceNowRitmNumber_;
  std::shared_ptr<void> countdown_;
  std::vector<std::shared_ptr<void>> warnings_;
};

}  // namespace trelvan
