/*
 * Drives one event's message window through its justification, approval, offline-code and sign-in
 * flows. The event's status decides what the primary button does next, and the panel shows changes
 * to the window state once they are published. Approval service calls run on the worker and post
 * their results back to the main executor, where the window state is changed. Closing by fade-out
 * turns the final status into at most one action for the delegate. Metadata must be filled into
 * the message before a section of it is selected for display.
 */
#include "app/windows/QELMessageWindowController.h"

#include <asio/post.hpp>
#include <filesystem>

#include "app/windows/MessageTemplate.h"
#include "base/config/util/Uuid.h"
#include "enforcement/execution/approvals/ApprovalMetadata.h"
#include "enforcement/policy/config/QELGlobalQueue.h"

namespace trelvan {
namespace {

using Status = qel::QELEventRequest::Status;

constexpr std::string_view kContinue = "Continue";
// Also serves as a marker: generateOfflineCode compares the button's title with it to tell whether
// the response-code step is already set up.
constexpr std::string_view kVerify = "Verify";
constexpr std::string_view kReason = "Reason (required)";
constexpr std::string_view kResponseCode = "Response Code (required)";
constexpr std::string_view kOfflineFallback =
    "Server is not reachable, offline message not present";
constexpr std::string_view kPendingFallback = "Waiting on ServiceNow Approval Request";
constexpr std::string_view kCreateFailed = "Failed to create approval request!";

// Spaces, tabs and line breaks only (or nothing).
bool isBlank(const std::optional<std::string>& text) {
  return !text || text->find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

// A JSON null counts as a missing value, so callers see either real text or nothing.
std::optional<std::string> metadataText(const qel::ApprovalRequestResponse& response,
                                        const std::string& key) {
  const auto found = response.metadata().find(key);
  if (found == response.metadata().end() || found->second.is_null()) return std::nullopt;
  return MessageTemplate::valueText(found->second);
}

// A pending approval alone is not enough: without a request number in the metadata,
// approvalCreated treats the response as an ordinary submitted request.
bool awaitsServiceDesk(const qel::ApprovalRequestResponse& response) {
  return response.approvalStatus() == qel::ApprovalRequestResponse::kPending &&
         metadataText(response, MessageTemplate::requestNumberKey()).has_value();
}

}  // namespace

// Names the first dependency that has no default. The worker and the authenticator table are not
// listed, because the constructor fills them in when they are unset.
std::optional<std::string> QELMessageWindowController::Dependencies::missing() const {
  if (!main) return "the message windows' main executor";
  if (!approvals) return "the message windows' approval service";
  return std::nullopt;
}

// The controller must be owned by a shared_ptr, since onMain and onWorker call shared_from_this,
// which throws for an object without such an owner.
std::shared_ptr<QELMessageWindowController> QELMessageWindowController::initWithEvent(
    std::shared_ptr<qel::QELEventRequest> event, std::unique_ptr<MessagePanel> panel,
    Dependencies dependencies) {
  auto controller = std::make_shared<QELMessageWindowController>(
      Private{}, std::move(event), std::move(panel), std::move(dependencies));
  controller->initialLayout();
  return controller;
}

// The event must not be null. Its stored event is read through the member event_, because the
// parameter has already been moved from by then.
QELMessageWindowController::QELMessageWindowController(Private,
                                                       std::shared_ptr<qel::QELEventRequest> event,
                                                       std::unique_ptr<MessagePanel> panel,
                                                       Dependencies dependencies)
    : event_(std::move(event)),
      panel_(std::move(panel)),
      dependencies_(std::move(dependencies)),
      storedEvent_(event_->storedEvent()) {
  if (!dependencies_.worker) dependencies_.worker = qel::qelGlobalQueue();
  if (!dependencies_.authenticators)
    dependencies_.authenticators = &QELAuthenticatorTable::shared();
}

void QELMessageWindowController::initialLayout() {
  const auto& stored = storedEvent_;
  state_.title = stored.title.value_or("Velmora");
  customMessage_ = stored.message.value_or("");
  // Needs customMessage_ from the line above. A message without INITIAL markers is shown whole, so
  // the fallback text is not used here.
  setMessageWindowSectionText(MessageTemplate::kInitialSection, true, "fail");
  state_.justificationHidden = true;
  state_.continueButtonTitle = kContinue;
  state_.secondaryButtonTitle = "Publisher Info";
  state_.reasonLabelText = kReason;
  state_.failureMessage.reset();
  const auto index = stored.idx.value_or(0);
  // The order sets the precedence: justification or approval comes before authentication, and both
  // before the plain cases. The first two leave the status alone because the user still has to
  // act; the plain cases settle it at once as approved or denied.
  if (stored.requiresJustificationOrApproval()) {
    log_.info("Stored event '{}' requires justification or approval; approval type id = '{}'",
              index, stored.approvalTypeId.value_or(""));
    state_.justificationHidden = false;
    state_.continueButtonTitle = stored.approvalTypeId ? "Request Approval" : kContinue;
    // Stays disabled until controlTextDidChange sees a justification that is not blank.
    state_.isContinueEnabled = false;
  } else if (stored.authenticatorConfiguration) {
    log_.info("Stored event '{}' requires authentication (client ID = '{}'", index,
              stored.authenticatorConfiguration->clientId.value_or(""));
    state_.continueButtonTitle = "Authenticate";
    state_.isContinueEnabled = true;
  } else if (stored.kernelResponseDependsOnMessage.value_or(false)) {
    state_.isContinueEnabled = true;
    event_->setStatus(Status::approved);
  } else {
    state_.isContinueEnabled = false;
    event_->setStatus(Status::denied);
  }
  state_.hideSecondaryButton = !stored.hasCertificateInformation();
  state_.hideCancelButton = false;
  certificatePanelRunning_ = false;
  publish();
}

// Sends the whole state, so several fields can be changed first and shown in one update. A change
// to state_ stays invisible until this runs.
void QELMessageWindowController::publish() { panel_->update(state_); }

// The captured shared pointer keeps the controller alive until the step has run. asio::post does
// not run the step inside this call, so code after it must not rely on its effects.
void QELMessageWindowController::onMain(std::function<void(QELMessageWindowController&)> step) {
  asio::post(dependencies_.main,
             [self = shared_from_this(), step = std::move(step)] { step(*self); });
}

void QELMessageWindowController::onWorker(std::function<void(QELMessageWindowController&)> step) {
  asio::post(dependencies_.worker,
             [self = shared_from_this(), step = std::move(step)] { step(*self); });
}

void QELMessageWindowController::showWindow() {
  fadingOut_ = false;
  panel_->fadeIn();
}

void QELMessageWindowController::bringToFront() { panel_->bringToFront(); }

void QELMessageWindowController::close() { panel_->close(); }

// The flag is reset only after windowWillClose has returned, so a fade-out requested by the
// delegate during that call is ignored. The panel holds a weak pointer; if the controller is gone
// when the fade ends, no action is reported.
void QELMessageWindowController::fadeOut() {
  if (fadingOut_) return;  // one fade-out, one action code
  fadingOut_ = true;
  panel_->fadeOut([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->windowWillClose();
      self->fadingOut_ = false;
    }
  });
}

// Dispatches on the status left by the previous step, after removing an old failure message.
// Created and failed share a branch, which makes a failed attempt repeatable by pressing the
// button again.
void QELMessageWindowController::primaryButtonPressed() {
  setFailureMessage(std::nullopt);
  const auto& stored = storedEvent_;
  if (stored.authenticatorConfiguration)
    log_.info("authenticator clientId = {}, status = {}",
              stored.authenticatorConfiguration->clientId.value_or(""), status());
  switch (status()) {
    case Status::created:
    case Status::failed:
      if (stored.approvalTypeId) {
        createNewApprovalRequest();
      } else if (!stored.authenticatorConfiguration) {
        // Neither approval nor sign-in is needed, so the justification is enough. The status is
        // set before the window closes because windowWillClose reads it: a held event then goes
        // ahead, another is reported as closed.
        event_->setStatus(Status::approved);
        if (auto d = delegate()) {
          d->storeJustificationForEvent(storedEvent_);
          d->approveAdvancedMessageActionTargetForEvent(storedEvent_);
        }
        showAlertAndClose();
      } else {
        log_.info("Initiating authentication workflow for clientId = {}",
                  stored.authenticatorConfiguration->clientId.value_or(""));
        runAuthentication();
      }
      return;
    case Status::pending:
      log_.info("status = waiting; closing window");
      fadeOut();
      return;
    case Status::approved:
      if (auto d = delegate()) d->approveAdvancedMessageActionTargetForEvent(storedEvent_);
      showAlertAndClose();
      return;
    // Goes through the cancel path, so windowWillClose reports a cancellation and the status
    // changes from denied to cancelled.
    case Status::denied:
      log_.info("status = denied; closing window and denying");
      closeWindowWithDeny();
      return;
    // Without a request id the press has no effect. The button is disabled before the work is
    // posted, so a second press cannot start a second request while the first is running.
    case Status::offlineGenerateCode:
      if (!event_->requestId()) return;
      state_.isContinueEnabled = false;
      publish();
      onWorker([](QELMessageWindowController& self) { self.generateOfflineCode(); });
      return;
    case Status::offlineAwaitingResponse:
      if (!event_->requestId()) return;
      state_.isContinueEnabled = false;
      publish();
      onWorker([](QELMessageWindowController& self) { self.verifyOfflineCode(); });
      return;
    default:
      log_.error("Unknown approvalState {}", status());
  }
}

void QELMessageWindowController::createNewApprovalRequest() {
  log_.info("Creating new approval request");
  state_.isContinueEnabled = false;
  publish();
  // The event is captured by copy, so the worker sends the justification as it was at the press
  // even if the text changes on the main executor meanwhile.
  onWorker([event = storedEvent_](QELMessageWindowController& self) {
    try {
      const auto response = self.dependencies_.approvals->createNewApproval(event);
      self.log_.info("Got server response for createNewApproval");
      // The request id and pending status are set before the main step is posted, because
      // approvalCreated tests the id and may then replace the status.
      self.event_->setRequestId(response.approvalRequestId());
      self.event_->setStatus(Status::pending);
      self.log_.info("Created approval request id: {} ({})",
                     response.approvalRequestId().value_or(""), response.approvalStatus());
      self.onMain([response](QELMessageWindowController& main) { main.approvalCreated(response); });
    } catch (const std::exception& e) {
      self.log_.error("ERROR CREATING APPROVAL REQUEST: {}", e.what());
      self.onMain([](QELMessageWindowController& main) { main.approvalFailed(); });
    }
  });
}

// The metadata goes in first, since the sections chosen below are cut from the substituted
// message. A response that awaits the service desk is tested first, then one that needs an offline
// code; any other counts as submitted if the event has a request id, and as failed if not.
void QELMessageWindowController::approvalCreated(const qel::ApprovalRequestResponse& response) {
  replaceMessageMetadataVariables(response.metadata());
  if (awaitsServiceDesk(response)) {
    log_.info("Approval status is awaiting ServiceNow... ");
    setJustificationHidden(true);
    setMessageWindowSectionText(MessageTemplate::kPendingSection, false, kPendingFallback);
    state_.continueButtonTitle = kContinue;
    state_.isContinueEnabled = true;
    state_.hideSecondaryButton = true;
  } else if (response.approvalStatus() == qel::ApprovalRequestResponse::kOfflinePinToGenerate) {
    log_.info("Approval status is awaiting offline pin... ");
    // Replaces the pending status set by the worker. Otherwise the next press would take the
    // pending case and close the window instead of generating a code.
    event_->setStatus(Status::offlineGenerateCode);
    state_.continueButtonTitle = "Generate";
    setJustificationHidden(true);
    setMessageWindowSectionText(MessageTemplate::kOfflineGenerateSection, false, kOfflineFallback);
    state_.isContinueEnabled = true;
  } else if (event_->requestId()) {
    state_.justificationEnabled = false;
    state_.hideCancelButton = true;
    state_.hideSecondaryButton = true;
    state_.isContinueEnabled = false;
    state_.failureMessage.reset();
    // Published before the alert appears, so the window behind it already shows its disabled
    // controls. The fade-out waits for the user to dismiss the alert.
    publish();
    panel_->showAlert(
        PanelAlert{"Approval request submitted.",
                   "Click OK to wait for approval. You will be notified via the Notification "
                   "Center.",
                   {"OK"},
                   PanelAlert::Style::warning,
                   true},
        [weak = weak_from_this()] {
          if (auto self = weak.lock()) {
            self->log_.info("Dismissing approval.");
            self->fadeOut();
          }
        });
    return;
  } else {
    approvalFailed();
    return;
  }
  // Sends the button changes of the first two branches. The other two have already published and
  // returned.
  publish();
}

// The typed justification is kept and the button enabled again, so the failed status leads the
// next press into a new request with the same text.
void QELMessageWindowController::approvalFailed() {
  log_.error("Failed to create approval request!");
  event_->setStatus(Status::failed);
  state_.isContinueEnabled = true;
  state_.justificationHidden = false;
  state_.hideSecondaryButton = false;
  state_.failureMessage = std::string(kCreateFailed);
  publish();
}

// The service call blocks the worker and everything after it runs on the main executor. An invalid
// response leaves the button disabled, as primaryButtonPressed set it.
void QELMessageWindowController::generateOfflineCode() {
  const auto response = dependencies_.approvals->createOfflineApproval(storedEvent_);
  onMain([response](QELMessageWindowController& self) {
    if (!response.isValid()) {
      if (response.errorMessage()) self.setFailureMessage(response.errorMessage());
      return;
    }
    const auto failure =
        metadataText(response, qel::QELOfflineApprovalRequestKeyVerifyFailureMessage);
    // The switch to the code step happens once. If the title is already "Verify", the request id,
    // the typed code and the message stay, and only the button and a failure text are updated.
    if (self.state_.continueButtonTitle != kVerify) {
      self.event_->setRequestId(response.approvalRequestId());
      // From here controlTextDidChange sends typed text to authCode_, and the next press verifies
      // it.
      self.event_->setStatus(Status::offlineAwaitingResponse);
      // The input field is reused for the response code, so its text is emptied. The reason typed
      // earlier stays in storedEvent_.userJustification and goes along with the verification.
      self.state_.justificationText.clear();
      self.authCode_.clear();
      self.state_.reasonLabelText = kResponseCode;
      self.state_.continueButtonTitle = kVerify;
      self.state_.justificationHidden = false;
      self.replaceMessageMetadataVariables(response.metadata());
      self.setMessageWindowSectionText(MessageTemplate::kOfflineSection, false, kOfflineFallback);
    }
    self.state_.isContinueEnabled = true;
    if (failure) self.state_.failureMessage = failure;
    self.publish();
  });
}

void QELMessageWindowController::verifyOfflineCode() {
  log_.info("Attempting to verify offline approval...");
  const auto response = dependencies_.approvals->verifyOfflineApproval(
      event_->requestId().value_or(""), storedEvent_, authCode_);
  onMain([response](QELMessageWindowController& self) {
    if (response.approvalStatus() == qel::ApprovalRequestResponse::kApproved) {
      // Kept apart from approved because windowWillClose treats the two differently: a held event
      // with an approval type goes ahead when verified offline, but is announced when approved.
      self.event_->setStatus(Status::offlineVerified);
      if (auto d = self.delegate())
        d->approveAdvancedMessageActionTargetForEvent(self.storedEvent_);
      self.showAlertAndClose();
      return;
    }
    // A valid response without approval means another try: the status still awaits a code and the
    // button comes back. An invalid response shows its error and leaves the button disabled.
    if (response.isValid()) {
      self.state_.isContinueEnabled = true;
      self.state_.failureMessage =
          metadataText(response, qel::QELOfflineApprovalRequestKeyVerifyFailureMessage);
    } else {
      self.state_.isContinueEnabled = false;
      self.state_.failureMessage = response.errorMessage();
    }
    self.publish();
  });
}

// Requires an authenticator configuration, which primaryButtonPressed has checked. Pending is set
// before the sign-in starts, since setting it later could overwrite an outcome that has already
// arrived.
void QELMessageWindowController::runAuthentication() {
  event_->setStatus(Status::pending);
  const auto& configuration = *storedEvent_.authenticatorConfiguration;
  authenticator_ = dependencies_.authenticators->authenticatorWithConfiguration(configuration);
  if (!authenticator_) {
    log_.error("No authenticator for clientId = {}", configuration.clientId.value_or(""));
    event_->setStatus(Status::failed);
    return;
  }
  // The weak pointer keeps a running sign-in from holding the controller alive; a status that
  // arrives after its end is dropped.
  authenticator_->authenticateWithStatusUpdateBlock(
      [weak = weak_from_this()](QELAuthenticationStatus status) {
        if (auto self = weak.lock()) self->authenticationStatus(status);
      });
}

// On the library's thread: only the request's status changes here; the rest goes to main.
void QELMessageWindowController::authenticationStatus(QELAuthenticationStatus status) {
  // authenticator_ is used on the main executor, so releasing it is posted there instead of being
  // done on the calling thread.
  const auto clearAuthenticator = [](QELMessageWindowController& self) {
    self.authenticator_.reset();
  };
  switch (status) {
    case authenticationPending:
      log_.info("Authentication in progress; awaiting response");
      onMain([](QELMessageWindowController& self) {
        self.state_.floating = false;
        self.publish();
      });
      event_->setStatus(Status::pending);
      return;
    case authenticationSucceeded:
      log_.info("Authentication succeeded");
      // Success changes the status and releases the authenticator; this method itself neither
      // tells the delegate nor closes the window.
      event_->setStatus(Status::approved);
      onMain(clearAuthenticator);
      return;
    case authenticationFailed:
      log_.info("Authentication failed");
      event_->setStatus(Status::failed);
      // The error has to be read before the authenticator is released, and both happen in one main
      // step so that nothing comes between them.
      onMain([](QELMessageWindowController& self) {
        self.presentAuthenticationError(self.authenticator_ ? self.authenticator_->lastError()
                                                            : std::nullopt);
        self.authenticator_.reset();
      });
      return;
    case authenticationUserCancelled:
      log_.info("Authentication canceled by user");
      event_->setStatus(Status::cancelled);
      onMain(clearAuthenticator);
      return;
    default:
      log_.error("Unknown authentication status {}; failing request", std::int64_t(status));
      event_->setStatus(Status::failed);
      onMain(clearAuthenticator);
  }
}

void QELMessageWindowController::presentAuthenticationError(
    const std::optional<SignInError>& error) {
  // The same random id goes into the log and the alert, so a user's report can be matched with its
  // log line. Without a recorded error the code is 0 and the secondary code "<unknown>".
  const auto correlation = zv::Uuid::random().uuidString();
  const auto code = error ? error->code : 0;
  const auto secondary = error && error->secondaryCode ? *error->secondaryCode : "<unknown>";
  log_.fault(
      "Authentication failure: error reported by MSAL library; error code = {}, secondary error "
      "= {}, correlation ID = {}",
      code, secondary, correlation);
  panel_->showAlert(
      PanelAlert{"The authentication was not completed because an error was reported by the MSAL "
                 "authentication library.",
                 fmt::format("When contacting support, please report the following "
                             "information:\nerror code: {}\nsecondary code: {}\ncorrelation ID: {}",
                             code, secondary, correlation),
                 {"OK"},
                 PanelAlert::Style::critical,
                 false},
      [] {});
}

// App bundles and install helper operations close at once. Other events show an alert with the
// file name alone, so "tools/build" appears as 'build', and fade out when it is dismissed.
void QELMessageWindowController::showAlertAndClose() {
  if (storedEvent_.isAppBundle() || storedEvent_.isInstallHelperOperation()) {
    fadeOut();
    return;
  }
  const auto name = std::filesystem::path(storedEvent_.filePath.value_or("")).filename().string();
  const auto text = storedEvent_.isSudoPluginOperation()
                        ? fmt::format("'{}' has been approved. It will be run in terminal.", name)
                        : fmt::format("'{}' has been approved. Run it from terminal.", name);
  panel_->showAlert(
      PanelAlert{"Command-line request approved.", text, {"OK"}, PanelAlert::Style::warning, true},
      [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->fadeOut();
      });
}

void QELMessageWindowController::secondaryButtonPressed() {
  if (!storedEvent_.hasCertificateInformation()) return;
  // Set before the certificate panel opens, because that panel may take the focus and
  // windowDidResignKey would then close the message window.
  certificatePanelRunning_ = true;
  panel_->showCertificates(*storedEvent_.signingChain, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->certificatePanelRunning_ = false;
  });
}

// Restores the general button state first and then lets a waiting service-desk response override
// it. The event's status is not changed, so the button still acts on the status as it stands.
void QELMessageWindowController::reloadWindow() {
  state_.hideCancelButton = false;
  state_.continueButtonTitle = kContinue;
  state_.isContinueEnabled = true;
  state_.hideSecondaryButton = !storedEvent_.hasCertificateInformation();
  const auto response = event_->mostRecentResponse();
  if (response && awaitsServiceDesk(*response)) {
    log_.info("Approval status is awaiting ServiceNow... ");
    state_.justificationHidden = true;
    state_.hideSecondaryButton = true;
    replaceMessageMetadataVariables(response->metadata());
    setMessageWindowSectionText(MessageTemplate::kPendingSection, false, kPendingFallback);
  }
  publish();
}

// The flag takes precedence over the status in windowWillClose. It counts even when a fade-out is
// already running, because it is read only when that fade ends.
void QELMessageWindowController::closeWindowWithDeny() {
  log_.info("Cancel button clicked.");
  userCancelled_ = true;
  fadeOut();
}

void QELMessageWindowController::controlTextDidChange(const std::string& text) {
  state_.justificationText = text;
  // One input field serves two purposes, and the status tells them apart: a response code must not
  // overwrite the justification stored with the event.
  if (status() == Status::offlineAwaitingResponse)
    authCode_ = text;
  else
    storedEvent_.userJustification = text;
  state_.isContinueEnabled = !isBlank(storedEvent_.userJustification);
  publish();
}

// Losing the focus closes only windows that ask for authentication, and not while their
// certificate panel is open. The fade-out starts in a later main step, outside the panel's
// notification.
void QELMessageWindowController::windowDidResignKey() {
  if (!storedEvent_.authenticatorConfiguration || certificatePanelRunning_) return;
  onMain([](QELMessageWindowController& self) { self.fadeOut(); });
}

// Chooses the action from the user's cancel, then from whether the event is held, then from its
// status. A held event that is still pending, denied or failed yields no action, whereas one that
// is not held is by default reported as closed. Without a delegate nothing happens, not even the
// change to cancelled.
void QELMessageWindowController::windowWillClose() {
  log_.info("windowWillClose fired!");
  auto d = delegate();
  if (!d) return;
  const auto index = storedEvent_.idx.value_or(0);
  const bool held = storedEvent_.kernelResponseDependsOnMessage.value_or(false);
  const bool jit = storedEvent_.isJITElevatedAccessOperation();
  const bool approval = storedEvent_.approvalTypeId.has_value();
  std::optional<QELMessageAction> action;
  if (userCancelled_) {
    log_.info("Window controller dismissed by user.");
    event_->setStatus(Status::cancelled);
    action = QELMessageActionCancelled;
  } else if (!held) {
    // Example: an admin-rights request that is not held goes ahead when verified offline, yields
    // no action while it has an approval type and is pending or approved, and is reported as
    // closed when it has failed.
    if (status() == Status::offlineVerified && jit) action = QELMessageActionGoAhead;
    // An admin-rights request whose approval came in while its window faded is the request's
    // to act on, as a pending one is: closing its window must not withdraw it.
    else if (!(approval && jit && (status() == Status::pending || status() == Status::approved)))
      action = QELMessageActionClosed;
  } else if (status() == Status::approved && approval) {
    log_.info("We ended up in our highly unlikely scenario!!");
    action = QELMessageActionAnnounce;
  } else if (status() == Status::approved || status() == Status::offlineVerified) {
    action = QELMessageActionGoAhead;
  }
  if (action) d->takeAction(*action, index);
}

// A message with another name or an unusable body is ignored, so the last good height stays in
// effect.
void QELMessageWindowController::didReceiveScriptMessage(const std::string& name,
                                                         const std::string& body) {
  const auto height = MessageTemplate::reportedContentHeight(name, body);
  if (!height) return;
  log_.debug("scrollHeight = {}", *height);
  state_.contentHeight = height;
  publish();
}

// Leaves customMessage_ whole, so a later stage can still select another section from it. The HTML
// goes to the panel at once, while pending changes to state_ still need publish().
void QELMessageWindowController::setMessageWindowSectionText(std::string_view name,
                                                             bool allIfNoSection,
                                                             std::string_view fallbackText) {
  log_.debug("SEARCHING FOR MESSAGE SECTION BETWEEN: {} and {}",
             MessageTemplate::sectionStartMarker(name), MessageTemplate::sectionEndMarker(name));
  const auto text =
      MessageTemplate::selectSection(customMessage_, name, allIfNoSection, fallbackText);
  log_.debug("SETTING MESSAGE: {}", MessageTemplate::logExcerpt(text));
  setMessageWindowText(text);
}

void QELMessageWindowController::setMessageWindowText(std::string_view text) {
  // The section is kept without the display styling, which is added separately for the panel. Log
  // lines receive an excerpt, because a message can be very long.
  messageSectionText_ = MessageTemplate::messageText(text);
  const auto html = MessageTemplate::htmlForDisplay(messageSectionText_);
  log_.debug("HTML: {}", MessageTemplate::logExcerpt(html));
  panel_->showHtml(html);
}

void QELMessageWindowController::replaceMessageMetadataVariables(
    const std::optional<std::map<std::string, nlohmann::json>>& metadata) {
  log_.debug("Replacing message variables from metadata");
  if (!metadata) {
    log_.error("metadata is null");
    return;
  }
  // Filled from the event's own message, not from customMessage_, whose placeholders may already
  // be replaced; newer metadata therefore takes full effect. With null metadata the earlier text
  // stays.
  customMessage_ =
      MessageTemplate::substituteMetadata(storedEvent_.message.value_or(""), *metadata);
}

void QELMessageWindowController::setJustificationHidden(bool hidden) {
  state_.justificationHidden = hidden;
  publish();
}

// Publishes at once, along with any other state changed before the call. Passing nothing removes
// the message.
void QELMessageWindowController::setFailureMessage(std::optional<std::string> message) {
  state_.failureMessage = std::move(message);
  publish();
}

}  // namespace trelvan
