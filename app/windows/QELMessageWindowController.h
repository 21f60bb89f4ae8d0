#pragma once

#include <asio/any_io_executor.hpp>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/windows/ApprovalService.h"
#include "app/windows/MessagePanel.h"
#include "app/windows/QELEntraAuthenticator.h"
#include "app/windows/QELMessageWindowControllerDelegate.h"
#include "enforcement/execution/approvals/QELEventRequest.h"
#include "platform/log/Logger.h"

namespace trelvan {

// One message window: shows an enforcement event and collects the user's decision about it (go
// ahead, a justification, a server approval, an offline challenge and response code, or a
// sign-in), driving its panel from the event request's status and reporting each outcome to its
// delegate. The window never closes itself: every flow fades the panel out, and each fade-out
// reports at most one action code (windowWillClose). Every entry point runs on the main
// executor; the blocking approval calls run on the worker executor with the primary button
// disabled, and their results come back to the main executor, so an unanswering server or core
// daemon never freezes the windows.
class QELMessageWindowController : public std::enable_shared_from_this<QELMessageWindowController> {
 public:
  struct Dependencies {
    asio::any_io_executor main;
    asio::any_io_executor worker;
    std::shared_ptr<ApprovalService> approvals;
    QELAuthenticatorTable* authenticators = nullptr;  // default: the shared table

    // The first dependency that is missing, by name (the defaulted ones aside).
    std::optional<std::string> missing() const;
  };

  static std::shared_ptr<QELMessageWindowController> initWithEvent(
      std::shared_ptr<qel::QELEventRequest> event, std::unique_ptr<MessagePanel> panel,
      Dependencies dependencies);

  void setDelegate(std::weak_ptr<QELMessageWindowControllerDelegate> delegate) {
    delegate_ = std::move(delegate);
  }
  const std::shared_ptr<qel::QELEventRequest>& event() const { return event_; }
  // The stored event with what the user typed.
  const qel::QELStoredEvent& storedEvent() const { return storedEvent_; }
  const MessageWindowState& state() const { return state_; }
  const std::string& customMessage() const { return customMessage_; }
  const std::string& messageSectionText() const { return messageSectionText_; }
  bool userCancelled() const { return userCancelled_; }
  bool isCertificatePanelRunning() const { return certificatePanelRunning_; }
  std::shared_ptr<QELEntraAuthenticator> authenticator() const { return authenticator_; }

  void showWindow();
  // Re-arms the panel for an event posted again while its request is pending.
  void reloadWindow();
  void bringToFront();
  void close();

  // The panel's controls and window events.
  void primaryButtonPressed();
  void secondaryButtonPressed();
  void closeWindowWithDeny();
  void controlTextDidChange(const std::string& text);
  void windowDidResignKey();
  // The end of a fade-out: chooses the action code for the delegate.
  void windowWillClose();
  // A message from the loaded document (its content height).
  void didReceiveScriptMessage(const std::string& name, const std::string& body);

  // Presentation.
  void setMessageWindowSectionText(std::string_view name, bool allIfNoSection,
                                   std::string_view fallbackText);
  void setMessageWindowText(std::string_view text);
  void replaceMessageMetadataVariables(
      const std::optional<std::map<std::string, nlohmann::json>>& metadata);
  void setJustificationHidden(bool hidden);
  void setFailureMessage(std::optional<std::string> message);

  struct Private {};
  QELMessageWindowController(Private, std::shared_ptr<qel::QELEventRequest> event,
                             std::unique_ptr<MessagePanel> panel, Dependencies dependencies);

 private:
  void initialLayout();
  void createNewApprovalRequest();
  void approvalCreated(const qel::ApprovalRequestResponse& response);
  void approvalFailed();
  void generateOfflineCode();
  void verifyOfflineCode();
  void runAuthentication();
  void authenticationStatus(QELAuthenticationStatus status);
  void presentAuthenticationError(const std::optional<SignInError>& error);
  void showAlertAndClose();
  void fadeOut();
  void publish();
  void onMain(std::function<void(QELMessageWindowController&)> step);
  void onWorker(std::function<void(QELMessageWindowController&)> step);
  std::shared_ptr<QELMessageWindowControllerDelegate> delegate() const { return delegate_.lock(); }
  std::int64_t status() const { return event_->status(); }

  const std::shared_ptr<qel::QELEventRequest> event_;
  const std::unique_ptr<MessagePanel> panel_;
  Dependencies dependencies_;
  platform::Logger log_{"com.velmora.qel", "messagewindow"};
  std::weak_ptr<QELMessageWindowControllerDelegate> delegate_;
  qel::QELStoredEvent storedEvent_;
  MessageWindowState state_;
  std::string customMessage_;
  std::string messageSectionText_;
  std::string authCode_;
  bool userCancelled_ = false;
  bool certificatePanelRunning_ = false;
  bool fadingOut_ = false;
  std::shared_ptr<QELEntraAuthenticator> authenticator_;
};

}  // namespace trelvan
