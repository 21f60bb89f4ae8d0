#pragma once

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/notifications/AppDelegateHooks.h"
#include "app/notifications/QELControlSender.h"
#include "app/notifications/SafariAutomation.h"
#include "app/windows/QELEntraAuthenticator.h"
#include "app/windows/QELMessageWindowController.h"
#include "app/windows/QELMessageWindowControllerDelegate.h"
#include "enforcement/policy/config/PolicySnapshot.h"
#include "enforcement/policy/config/QELDispatchTimer.h"
#include "enforcement/policy/xpc/QELNotifierXPC.h"
#include "enforcement/policy/xpc/QELUtilityXPC.h"
#include "platform/log/Logger.h"
#include "platform/ui/DesktopAutomation.h"
#include "platform/ui/NotificationCenter.h"

namespace trelvan {

// The one object through which the enforcement service reaches the logged-in user. It serves
// the notifier protocol (messages, installer callbacks, notifications, sign-in checks) and the
// self-service application's utility protocol, and is the delegate of every message window.
//
// An event is known by its stored event's idx: a shown event has an event request in
// `pendingEvents` and a window in `messageControllers`, until a window's action code finishes
// it (0, 1, 3) or parks it (2: the window closes, the request stays and is followed until the
// server answers). A held launch is always denied at once unless it is this application's own,
// a copy or a sudo request, so the launch never waits on a window; an approved application is
// started again instead, from a descriptor of the very file the enforcement service evaluated.
// The user's decisions go to the enforcement service through the control sender, never from
// the main executor. The two tables each have a recursive lock, `pendingEvents` taken before
// `messageControllers`; windows, notifications and the application's hooks are only touched on
// the main executor.
class QELNotificationManager : public qel::QELNotifierXPC,
                               public qel::QELUtilityXPC,
                               public QELMessageWindowControllerDelegate,
                               public std::enable_shared_from_this<QELNotificationManager> {
 public:
  using Time = std::chrono::system_clock::time_point;
  using WindowFactory = std::function<std::shared_ptr<QELMessageWindowController>(
      std::shared_ptr<qel::QELEventRequest>)>;
  using RequestFactory =
      std::function<std::shared_ptr<qel::QELEventRequest>(qel::QELStoredEvent event)>;
  // Starts a program detached: its path, the file id it must have (when known), its arguments.
  using ProgramStarter =
      std::function<bool(const std::string& program, std::optional<std::uint64_t> fileId,
                         const std::vector<std::string>& arguments)>;

  struct Dependencies {
    asio::any_io_executor main;
    std::shared_ptr<QELControlSender> control;
    std::shared_ptr<platform::ui::NotificationCenter> notifications;
    std::shared_ptr<AppDelegateHooks> app;
    WindowFactory windows;
    RequestFactory requests;                          // default: requests that poll the server
    QELAuthenticatorTable* authenticators = nullptr;  // default: the shared table
    ProgramStarter startProgram;                      // default: startCheckedProgram
    std::function<Time()> clock = [] { return std::chrono::system_clock::now(); };
    pid_t ownPid = 0;  // default: this process
    bool daemonHandlesInstallerPackages = true;
    // How long a just-in-time approval without an expiry of its own lasts (default: the
    // configuration's one-time duration, read when it is needed).
    std::function<std::chrono::seconds()> jitOneTimeApprovalDuration;
    // The just-in-time admin request policy, fresh from the core daemon (default: the shared
    // configuration's, loaded again at each request).
    std::function<std::shared_ptr<const qel::PolicySnapshot>()> jitPolicy;
    // The name the message shows for this machine.
    std::function<std::string()> computerName;
    // The notification sweep's interval; zero starts no sweep timer.
    std::chrono::duration<double> sweepInterval{60};
    // How Safari's extensions are switched off (default: no script runner on this desktop).
    SafariAutomation::Options safari;
    // The settings application and the desktop's dialogs (default: this desktop's, which has
    // neither).
    std::shared_ptr<platform::ui::DesktopAutomation> desktop;
    // The settings panes by the path of their extension (default: the agent directory's
    // catalogue, QELFileInfo::systemSettingsAppexesCatalog).
    std::optional<std::map<std::string, std::string>> systemSettingsCatalog;
    // The major version of macOS, whose release 14 keeps one pane under another extension;
    // 0 elsewhere.
    int macOSMajorVersion = 0;

    // The first dependency that is missing, by name (those with a default aside, and the
    // application's hooks, which the delegate that makes the manager hands it).
    std::optional<std::string> missing() const;
  };

  // The Installer, at its logical path under the system root.
  static constexpr std::string_view kInstallerPath =
      "/System/Library/CoreServices/Installer.app/Contents/MacOS/Installer";

  // Configures the notification center and starts the sweep.
  static std::shared_ptr<QELNotificationManager> create(Dependencies dependencies);
  ~QELNotificationManager() override;

  // The notifier protocol.
  void postAdvancedMessage(qel::QELStoredEvent event) override;
  void helperCallback(qel::QELStoredEvent event) override;
  void postNotificationWithCustomMessage(std::string message,
                                         std::optional<std::string> title) override;
  void installPackage(qel::QELStoredEvent event) override;
  void checkAuthenticationStatusForConfiguration(qel::QELAuthenticatorConfiguration configuration,
                                                 platform::XpcReply<std::int64_t> reply) override;
  void showNotificationForMovingMultipleApps() override;
  void disableSafariExtensionsNamed(std::vector<std::string> names,
                                    platform::XpcReply<bool> reply) override;

  // The utility protocol.
  void setupUtilityConnection(platform::XpcEndpoint endpoint) override;
  void toggleJITMode() override;

  // The message windows' delegate.
  void storeJustificationForEvent(const qel::QELStoredEvent& event) override;
  void approveAdvancedMessageActionTargetForEvent(const qel::QELStoredEvent& event) override;
  void windowDidCloseWithKernelResponseDeny(bool deny, const qel::QELStoredEvent& event) override;
  void takeAction(std::uint64_t action, std::uint32_t index) override;

  // For the application around it.
  bool openInstallerPackageAtPath(const std::string& path);
  // The user asks for admin rights: the request policy's approval window, or a notification
  // that the policies are wrong (false).
  bool postAdvancedMessageForJITElevatedAccessApproval();
  void cancelAdvancedMessageActionTarget(const std::string& path);
  std::shared_ptr<qel::QELEventRequest> jitEventRequest() const;

  // Notifications.
  void postNotificationWithEventRequest(const std::shared_ptr<qel::QELEventRequest>& request,
                                        std::int64_t status);
  void takeActionForNotificationStatus(std::int64_t status, std::uint32_t index);
  void didReceiveNotificationResponse(const platform::ui::NotificationResponse& response);
  void sweepNotificationIdentifiers(const std::vector<std::string>& identifiers);

  // The settings panes of approved settings extensions: a pane request lives from the approval
  // until the settings application has quit, when the pane opens; with no settings application
  // running it opens at once. Only the catalogue's panes open.
  //
  // The URL text of the pane of the extension at the bundle path, from the catalogue.
  std::optional<std::string> getExtensionForPath(const std::string& path) const;
  // Asks the running settings application to quit; once it has, the pane kept for it opens.
  // False when none runs.
  bool initiateSystemSettingsTermination();
  bool openSystemSettingsPaneWithExtension(const std::string& extension);
  // Closes the desktop's dialog saying that the refused application cannot be opened.
  void closeCoreServicesUIAgentWindow();

  // What is held, for tests and the status item.
  std::shared_ptr<qel::QELEventRequest> pendingEvent(std::uint32_t index) const;
  std::shared_ptr<QELMessageWindowController> messageController(std::uint32_t index) const;
  std::vector<qel::QELStoredEvent> pendingInstallEvents() const;

  struct Private {};
  QELNotificationManager(Private, Dependencies dependencies);

 private:
  void configureNotificationCenter();
  void internalPostAdvancedMessageForEvent(const qel::QELStoredEvent& event);
  bool eventIsPendingInstallOrCopy(const qel::QELStoredEvent& event, bool deny);
  void sendCompleteCopyInstall(const std::shared_ptr<qel::QELEventRequest>& request,
                               std::int64_t response);
  void sendCompleteSudoPlugin(const std::shared_ptr<qel::QELEventRequest>& request,
                              std::int64_t response);
  void removeObjects(const std::shared_ptr<qel::QELEventRequest>& request);
  void removeMessageController(std::uint32_t index);
  void launch(const std::shared_ptr<qel::QELEventRequest>& request);
  // The settings application has quit: the pane kept for it opens.
  void systemSettingsDidTerminate();
  void processInstallEvent(const qel::QELStoredEvent& entry);
  void statusChanged(const std::shared_ptr<qel::QELEventRequest>& request, std::int64_t old,
                     std::int64_t now);
  void responseChanged(const std::shared_ptr<qel::QELEventRequest>& request,
                       const std::optional<qel::ApprovalRequestResponse>& old,
                       const std::optional<qel::ApprovalRequestResponse>& now);
  void makeActiveApprovalUpdates(const std::shared_ptr<qel::QELEventRequest>& request,
                                 const qel::ApprovalRequestResponse& old,
                                 const qel::ApprovalRequestResponse& now);
  bool setupJITAdminPolicyPropertiesForEvent(qel::QELStoredEvent& event,
                                             const qel::PolicySnapshot& config);
  void addNotification(platform::ui::NotificationRequest request, std::string failureContext);
  void toControl(std::string what, QELControlSender::Message message);
  void onMain(std::function<void(QELNotificationManager&)> step);

  Dependencies dependencies_;
  platform::Logger log_{"com.velmora.qel", "notificationmanager"};
  mutable std::recursive_mutex pendingEventsMutex_;
  std::map<std::uint32_t, std::shared_ptr<qel::QELEventRequest>> pendingEvents_;
  std::map<std::uint32_t, std::size_t> statusObservers_;
  mutable std::recursive_mutex messageControllersMutex_;
  std::map<std::uint32_t, std::shared_ptr<QELMessageWindowController>> messageControllers_;
  mutable std::mutex pendingInstallEventsMutex_;
  std::vector<qel::QELStoredEvent> pendingInstallEvents_;
  mutable std::mutex jitMutex_;
  std::shared_ptr<qel::QELEventRequest> jitEventRequest_;
  std::shared_ptr<qel::QELDispatchTimer> sweepTimer_;
  SafariAutomation safari_;
  const std::map<std::string, std::string> systemSettingsInfo_;
  // The pane to open once the settings application asked to quit has quit.
  std::mutex systemSettingsMutex_;
  std::optional<std::string> extensionForPaneToOpen_;
};

// Starts a program detached from a descriptor of the file at its path, only when that file is
// a regular file and, with a file id, the very file that id names (device << 32 | inode).
bool startCheckedProgram(const std::string& program, std::optional<std::uint64_t> fileId,
                         const std::vector<std::string>& arguments);

}  // namespace trelvan
