/*
 * Runs the real window controller against a panel that records what it is shown, a delegate that
 * records what it is told, and scripted answers for sign-in and approvals. An event becomes a
 * request, the controller lays out the panel from it, and a test then types and presses buttons
 * through the controller. Work it posts waits in one `io_context` until `drain()` runs it, so a
 * test can look at the window both before and after an answer. The delegate's call list shows
 * which justification, approval or action code was reported, and in what order.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <deque>

#include "app/windows/MessageTemplate.h"
#include "app/windows/QELMessageWindowController.h"
#include "app/windows/tests/RecordingMessagePanel.h"
#include "app/windows/tests/ScriptedSignInLibrary.h"
#include "enforcement/execution/approvals/ApprovalMetadata.h"
#include "enforcement/execution/approvals/QELOfflineApprovalManager.h"
#include "enforcement/execution/approvals/tests/ApprovalTestSupport.h"
#include "enforcement/execution/approvals/tests/StubClientService.h"
#include "testing/fakeqeld/FakeQeld.h"

namespace trelvan {
namespace {

using Status = qel::QELEventRequest::Status;
using qel::ApprovalRequestResponse;

// Writes the calls as words into one list, so a single comparison checks their arguments and also
// their order across different methods.
class RecordingDelegate : public QELMessageWindowControllerDelegate {
 public:
  void storeJustificationForEvent(const qel::QELStoredEvent& event) override {
    calls.push_back("justify " + event.userJustification.value_or(""));
  }
  void approveAdvancedMessageActionTargetForEvent(const qel::QELStoredEvent&) override {
    calls.push_back("approve");
  }
  // Leaves no entry, so an empty call list says nothing about this callback.
  void windowDidCloseWithKernelResponseDeny(bool, const qel::QELStoredEvent&) override {}
  void takeAction(std::uint64_t action, std::uint32_t) override {
    calls.push_back("action " + std::to_string(action));
  }
  std::vector<std::string> calls;
};

// Answers new approvals from a script; offline approvals go to the real client.
class ScriptedApprovals : public ApprovalService {
 public:
  explicit ScriptedApprovals(std::shared_ptr<ApprovalService> offline)
      : offline_(std::move(offline)) {}
  ApprovalRequestResponse createNewApproval(const qel::QELStoredEvent& event) override {
    // Each scripted answer is used once, in order. With none left, the event goes to the real
    // client, which is how the offline tests reach a server that times out.
    if (created.empty()) return offline_->createNewApproval(event);
    auto next = created.front();
    created.pop_front();
    return next;
  }
  ApprovalRequestResponse createOfflineApproval(const qel::QELStoredEvent& event) override {
    return offline_->createOfflineApproval(event);
  }
  ApprovalRequestResponse verifyOfflineApproval(const std::string& id,
                                                const qel::QELStoredEvent& event,
                                                const std::string& code) override {
    return offline_->verifyOfflineApproval(id, event, code);
  }
  std::deque<ApprovalRequestResponse> created;

 private:
  std::shared_ptr<ApprovalService> offline_;
};

ApprovalRequestResponse serverAnswer(nlohmann::json object) {
  return ApprovalRequestResponse(std::move(object), std::nullopt);
}

class MessageWindow : public ::testing::Test {
 protected:
  // Can be called again within one test: the request and controller are replaced, while the panel
  // record and the delegate keep everything from the earlier window.
  std::shared_ptr<QELMessageWindowController> open(qel::QELStoredEvent event) {
    qel::QELEventRequest::Options options;
    // The factory returns no timer object, so none can fire and change a request during a test.
    options.timers = [](auto, auto) { return nullptr; };
    request = qel::QELEventRequest::initWithStoredEvent(std::move(event), options);
    // The main and the worker executor are the same context, so posted work runs on the test's
    // thread, and not before `drain()`.
    QELMessageWindowController::Dependencies dependencies{io.get_executor(), io.get_executor(),
                                                          approvals, &authenticators};
    // The controller owns this panel, but the record behind it is shared, so the test can read it
    // at any time.
    controller = QELMessageWindowController::initWithEvent(
        request, std::make_unique<testing::RecordingMessagePanel>(panel), dependencies);
    controller->setDelegate(delegate);
    controller->showWindow();
    return controller;
  }
  void drain() {
    // `poll` leaves a context that has run out of work in the stopped state, and a stopped context
    // would run nothing on the next call.
    io.restart();
    io.poll();
  }
  // The base for the tests: without an approval type, justification, sign-in or held launch it
  // falls into the plain kind. Each test adds the fields it needs.
  static qel::QELStoredEvent event() {
    auto stored = approval_tests::event();
    stored.approvalTypeId.reset();
    stored.message = "<p>Hello</p>";
    return stored;
  }
  // The most recent page. Needs a window that has already shown one.
  std::string shownHtml() const { return panel->html.back(); }

  // Declared first and so destroyed last, after the controller and the other members that may
  // still hold its executors.
  asio::io_context io;
  std::shared_ptr<testing::PanelRecord> panel = std::make_shared<testing::PanelRecord>();
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  std::shared_ptr<approval_tests::ScriptedWebClient> web =
      std::make_shared<approval_tests::ScriptedWebClient>();
  std::shared_ptr<qel::QELOfflineApprovalManager> manager =
      std::make_shared<qel::QELOfflineApprovalManager>();
  // The script stands in front of a real approval service, which has its own scripted web client
  // and the offline manager behind it.
  std::shared_ptr<ScriptedApprovals> approvals =
      std::make_shared<ScriptedApprovals>(std::make_shared<WebApprovalService>(
          std::make_shared<qel::ApprovalsWebClient>(web, approval_tests::quickSettings()),
          manager));
  std::shared_ptr<testing::SignInScript> signIn = std::make_shared<testing::SignInScript>();
  // Handed to the controller as a plain pointer, so it has to stay declared before `controller` in
  // order to outlive it. It reads the system clock, unlike the authenticator's own tests.
  QELAuthenticatorTable authenticators{
      QELEntraAuthenticator::Options{testing::ScriptedSignInLibrary::factory(signIn),
                                     [] { return std::chrono::system_clock::now(); }, true}};
  std::shared_ptr<qel::QELEventRequest> request;
  std::shared_ptr<QELMessageWindowController> controller;
};

qel::QELAuthenticatorConfiguration signInConfiguration() {
  qel::QELAuthenticatorConfiguration configuration;
  configuration.challengeType = qel::QELAuthenticatorConfiguration::microsoftEntraId;
  configuration.clientId = "client-1";
  // Must be an https address with a host, or the table gives no authenticator.
  configuration.authorityURL = "https://login.example.test/tenant";
  return configuration;
}

// `shape` adds fields to the base event, and the rest is what the freshly opened window must show.
struct LayoutCase {
  const char* name;
  std::function<void(qel::QELStoredEvent&)> shape;
  std::string primary;
  bool enabled;
  bool fieldShown;
  std::int64_t status;
};

class Layout : public MessageWindow, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(Layout, TheEventChoosesTheKindFirstMatchWins) {
  const auto& c = GetParam();
  auto stored = event();
  c.shape(stored);
  open(stored);
  const auto& state = panel->state();
  EXPECT_EQ(state.continueButtonTitle, c.primary);
  EXPECT_EQ(state.isContinueEnabled, c.enabled);
  EXPECT_EQ(!state.justificationHidden, c.fieldShown);
  // Opening alone already settles some requests: a held launch starts as approved and a plain
  // message as denied, while the kinds that wait for the user stay created.
  EXPECT_EQ(request->status(), c.status);
  EXPECT_EQ(state.title, "Velmora");
  EXPECT_TRUE(state.hideSecondaryButton);
  EXPECT_FALSE(state.hideCancelButton);
}

// Some rows set more than one trait to show which wins. The first also has a sign-in
// configuration, so justification comes before sign-in; the third is also held, so sign-in comes
// before a held launch. Continue starts disabled where a text is still needed, and for a plain
// message.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Layout,
    ::testing::Values(LayoutCase{"justification",
                                 [](auto& e) {
                                   e.justificationRequired = true;
                                   e.authenticatorConfiguration = signInConfiguration();
                                 },
                                 "Continue", false, true, Status::created},
                      LayoutCase{"approval", [](auto& e) { e.approvalTypeId = "type"; },
                                 "Request Approval", false, true, Status::created},
                      LayoutCase{"signIn",
                                 [](auto& e) {
                                   e.authenticatorConfiguration = signInConfiguration();
                                   e.kernelResponseDependsOnMessage = true;
                                 },
                                 "Authenticate", true, false, Status::created},
                      LayoutCase{"held", [](auto& e) { e.kernelResponseDependsOnMessage = true; },
                                 "Continue", true, false, Status::approved},
                      LayoutCase{"plain", [](auto&) {}, "Continue", false, false, Status::denied}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MessageWindow, ShowsTheInitialSectionOrTheWholeMessage) {
  auto stored = event();
  stored.message = "Blocked";
  open(stored);
  EXPECT_EQ(shownHtml(), "<h1 style='text-align:center;'>Blocked</h1>");
  // The text around the section is dropped, and the cell inside gets the display style, so
  // choosing the section comes before the styling.
  stored.message = "x<!--INITIAL--><td>first</td><!--/INITIAL-->y";
  open(stored);
  EXPECT_EQ(shownHtml(), "<td style=\"color:black;\">first</td>");
}

// An empty `action` means the delegate must hear nothing. `held` stands for an event whose kernel
// response depends on the message.
struct ClosingCase {
  const char* name;
  bool held;
  std::int64_t status;
  bool approval;
  bool jit;
  bool cancelled;
  std::optional<std::uint64_t> action;
};

class Closing : public MessageWindow, public ::testing::WithParamInterface<ClosingCase> {};

TEST_P(Closing, EachFadeOutReportsAtMostOneActionCode) {
  const auto& c = GetParam();
  auto stored = event();
  stored.kernelResponseDependsOnMessage = c.held;
  if (c.approval) stored.approvalTypeId = "type";
  if (c.jit) stored.operation = qel::EventOperation::jitElevatedAccess;
  open(stored);
  // Set after opening, because opening a held or plain event sets a status of its own that would
  // overwrite the one under test.
  request->setStatus(c.status);
  if (c.cancelled)
    controller->closeWindowWithDeny();
  else
    controller->windowWillClose();
  std::vector<std::string> expected;
  if (c.action) expected.push_back("action " + std::to_string(*c.action));
  EXPECT_EQ(delegate->calls, expected);
  // A cancel replaces whatever status the request had, including approved.
  if (c.cancelled) {
    EXPECT_EQ(request->status(), Status::cancelled);
  }
}

// A cancel gives 3 whether held or not. A held launch gives 1 when approved or verified offline, 2
// when approved with an approval type, and nothing when pending or denied. Without a hold the
// answer is 0, except for elevated access: there a verified code gives 1, and an approval that is
// pending or approved gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, Closing,
    ::testing::Values(
        ClosingCase{"cancelled", true, Status::approved, false, false, true, 3},
        ClosingCase{"cancelledNotHeld", false, Status::denied, false, false, true, 3},
        ClosingCase{"notHeldJitVerified", false, Status::offlineVerified, true, true, false, 1},
        ClosingCase{"notHeldJitPending", false, Status::pending, true, true, false, std::nullopt},
        ClosingCase{"notHeldJitPendingNoApproval", false, Status::pending, false, true, false, 0},
        ClosingCase{"notHeldJitApprovedWhileFading", false, Status::approved, true, true, false,
                    std::nullopt},
        ClosingCase{"notHeldJitDenied", false, Status::denied, true, true, false, 0},
        ClosingCase{"notHeldOther", false, Status::approved, false, false, false, 0},
        ClosingCase{"heldApprovedWithApproval", true, Status::approved, true, false, false, 2},
        ClosingCase{"heldApproved", true, Status::approved, false, false, false, 1},
        ClosingCase{"heldVerified", true, Status::offlineVerified, true, false, false, 1},
        ClosingCase{"heldPending", true, Status::pending, true, false, false, std::nullopt},
        ClosingCase{"heldDenied", true, Status::denied, false, false, false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MessageWindow, AHeldLaunchGoesAheadAfterContinueAndItsAlert) {
  auto stored = event();
  stored.kernelResponseDependsOnMessage = true;
  open(stored);
  // The press reports the approval at once, but the action code waits until the alert is
  // dismissed, so the user has read it before the launch is released.
  controller->primaryButtonPressed();
  ASSERT_EQ(panel->alerts.size(), 1u);
  EXPECT_EQ(panel->alerts[0].informativeText, "'tool' has been approved. Run it from terminal.");
  EXPECT_EQ(delegate->calls, std::vector<std::string>{"approve"});
  panel->pressAlertButton();
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"approve", "action 1"}));
}

TEST_F(MessageWindow, AReasonOfBlanksKeepsContinueDisabledAndAReasonIsStored) {
  auto stored = event();
  stored.justificationRequired = true;
  stored.kernelResponseDependsOnMessage = true;
  // Marks the event as an application, which takes the path without an alert.
  stored.appBundle = true;
  open(stored);
  controller->controlTextDidChange(" \n\t ");
  EXPECT_FALSE(panel->state().isContinueEnabled);
  // Blanks are ignored when deciding whether a reason exists, but they are not removed from it:
  // the recorded call is "justify ", then two blanks, "need it" and two more.
  controller->controlTextDidChange("  need it  ");
  EXPECT_TRUE(panel->state().isContinueEnabled);
  controller->primaryButtonPressed();
  // An application fades out at once, without an alert; the reason is stored as typed.
  EXPECT_TRUE(panel->alerts.empty());
  EXPECT_EQ(delegate->calls,
            (std::vector<std::string>{"justify   need it  ", "approve", "action 1"}));
}

TEST_F(MessageWindow, AJustificationTypedBeforeASignInIsNotStored) {
  auto stored = event();
  stored.justificationRequired = true;
  stored.authenticatorConfiguration = signInConfiguration();
  open(stored);
  controller->controlTextDidChange("reason");
  // Keeps the sign-in unanswered, so the checks below see the window in the middle of it.
  signIn->holdSignIn = true;
  controller->primaryButtonPressed();
  EXPECT_EQ(request->status(), Status::pending);
  EXPECT_EQ(signIn->signIns.size(), 1u);
  // Neither the reason nor an approval has reached the delegate, although the button was pressed
  // with a text in the field.
  EXPECT_TRUE(delegate->calls.empty());
}

// Either `result` or `error` is set; with a held event, `status` is where the request must end.
struct SignInCase {
  const char* name;
  std::optional<TokenResult> result;
  std::optional<SignInError> error;
  std::int64_t status;
  bool errorAlert;
};

class SignInOutcome : public MessageWindow, public ::testing::WithParamInterface<SignInCase> {};

TEST_P(SignInOutcome, SetsTheRequestStatusTheManagerActsOn) {
  const auto& c = GetParam();
  auto stored = event();
  stored.authenticatorConfiguration = signInConfiguration();
  stored.kernelResponseDependsOnMessage = true;
  open(stored);
  // The script is read when the sign-in starts, so filling it after the window has opened is early
  // enough.
  signIn->result = c.result;
  signIn->error = c.error;
  std::vector<std::int64_t> statuses;
  request->addStatusObserver([&](auto, auto now) { statuses.push_back(now); });
  controller->primaryButtonPressed();
  drain();
  // Observers are told even when a status is set to the value it already has, which is why pending
  // appears twice before the outcome.
  EXPECT_EQ(statuses, (std::vector<std::int64_t>{Status::pending, Status::pending, c.status}));
  // After the outcome the panel no longer floats above other windows and the controller has let go
  // of its authenticator, so nothing of the session stays behind.
  EXPECT_FALSE(panel->state().floating);
  EXPECT_EQ(controller->authenticator(), nullptr);
  ASSERT_EQ(panel->alerts.size(), c.errorAlert ? 1u : 0u);
  if (c.errorAlert) {
    EXPECT_EQ(panel->alerts[0].style, PanelAlert::Style::critical);
    // The error appears as an alert of its own and not as a sheet attached to the panel. A cancel
    // by the user shows none.
    EXPECT_FALSE(panel->alerts[0].sheet);
    EXPECT_NE(panel->alerts[0].informativeText.find("secondary code: AADSTS1"), std::string::npos);
  }
  EXPECT_EQ(panel->fadeOuts, 0) << "the manager completes or cancels the event";
}

// The payload "e30" is the base64url form of "{}", so the token has no claims and its expiry
// counts. That hour starts when the rows are built, before the tests run, and has to outlast the
// whole run.
INSTANTIATE_TEST_SUITE_P(
    Callbacks, SignInOutcome,
    ::testing::Values(
        SignInCase{
            "succeeded",
            TokenResult{
                "h.e30.s", std::chrono::system_clock::now() + std::chrono::hours(1), {"ada"}},
            std::nullopt, Status::approved, false},
        SignInCase{"failed", std::nullopt,
                   SignInError{std::string(SignInError::kDomain), -50000, "AADSTS1", "x"},
                   Status::failed, true},
        SignInCase{"cancelled", std::nullopt,
                   SignInError{std::string(SignInError::kDomain), SignInError::kUserCancelled},
                   Status::cancelled, false}),
    [](const auto& info) { return std::string(info.param.name); });

class ApprovalCreation : public MessageWindow {
 protected:
  // An event with an approval type takes the approval path even though a justification is also
  // required. The reason is typed here because the button stays disabled without one.
  void openApproval() {
    auto stored = event();
    stored.approvalTypeId = "type";
    stored.justificationRequired = true;
    stored.kernelResponseDependsOnMessage = true;
    stored.message =
        "<!--PENDING-->Ticket {{" + MessageTemplate::requestNumberKey() + "}}<!--/PENDING-->";
    open(stored);
    controller->controlTextDidChange("reason");
  }
};

TEST_F(ApprovalCreation, ARequestNumberShowsThePendingSection) {
  openApproval();
  // Metadata arrives as a list of name and value pairs. The request number in it is what sends the
  // window to the pending page.
  approvals->created.push_back(serverAnswer(
      {{"ApprovalRequestId", "R1"},
       {"Status", 0},
       {"Metadata", {{{"Name", MessageTemplate::requestNumberKey()}, {"Value", "RITM7"}}}}}));
  controller->primaryButtonPressed();
  // Looked at before `drain()`: the press has only posted the work, so a second press cannot send
  // another request meanwhile.
  EXPECT_FALSE(panel->state().isContinueEnabled) << "disabled while the server is asked";
  drain();
  EXPECT_EQ(request->requestId(), "R1");
  EXPECT_EQ(request->status(), Status::pending);
  // The section holds no tags, so once the number is filled in it is wrapped as a heading like any
  // plain message.
  EXPECT_EQ(shownHtml(), "<h1 style='text-align:center;'>Ticket RITM7</h1>");
  EXPECT_TRUE(panel->state().isContinueEnabled);
  EXPECT_TRUE(panel->state().justificationHidden);
}

TEST_F(ApprovalCreation, ARequestIdShowsTheSubmittedSheetThenFadesWithoutAnAction) {
  openApproval();
  // An id without a request number: there is nothing to show on the pending page, so a sheet
  // confirms the submission instead.
  approvals->created.push_back(serverAnswer({{"ApprovalRequestId", "R1"}, {"Status", 0}}));
  controller->primaryButtonPressed();
  drain();
  ASSERT_EQ(panel->alerts.size(), 1u);
  EXPECT_EQ(panel->alerts[0].message, "Approval request submitted.");
  EXPECT_TRUE(panel->state().hideCancelButton);
  panel->pressAlertButton();
  EXPECT_EQ(panel->fadeOuts, 1);
  EXPECT_TRUE(delegate->calls.empty()) << "a pending held request waits for the server";
}

TEST_F(ApprovalCreation, NoRequestIdFailsWithStatusEightAndARetry) {
  openApproval();
  // An answer alone is not success. Without an id the request could not be followed up, so it
  // counts as failed.
  approvals->created.push_back(serverAnswer({{"Status", 0}}));
  controller->primaryButtonPressed();
  drain();
  EXPECT_EQ(request->status(), Status::failed);
  EXPECT_EQ(panel->state().failureMessage, "Failed to create approval request!");
  EXPECT_TRUE(panel->state().isContinueEnabled);
  // The retry uses the same window and the reason already typed, and takes this new answer from
  // the script.
  approvals->created.push_back(serverAnswer({{"ApprovalRequestId", "R2"}, {"Status", 0}}));
  controller->primaryButtonPressed();
  drain();
  EXPECT_EQ(request->requestId(), "R2");
}

// The offline flow with the real offline approval manager for the challenge, from a stand-in
// core client service over its real socket, and the response code checked by the enforcement
// service (the fake one: "RESP-<challenge>" answers "<challenge>").
class OfflineApproval : public ApprovalCreation {
 protected:
  void SetUp() override {
    // `serve` returns a reason when the service cannot run here, and the test is then skipped with
    // that text.
    if (auto why = service->serve(root, service)) GTEST_SKIP() << *why;
    qeld = testing_support::FakeQeld::serve();
    ASSERT_TRUE(qeld);
    // The manager is registered for the whole process, so the tear-down has to take it out again
    // or the next test would find this one.
    qel::QELOfflineApprovalManager::registerShared(manager);
  }
  void TearDown() override {
    qel::QELOfflineApprovalManager::registerShared(nullptr);
    service->stop();
    // The tear-down also runs after a skip, when no fake service was started.
    if (qeld) qeld->stop();
  }
  // Up to the challenge: the server does not answer and the policy allows offline approval.
  std::string generate() {
    // Presses the button twice. The first press asks the server, which times out, and the button
    // turns into "Generate"; the second fetches the challenge, and the button turns into "Verify"
    // with the field now meant for the response code.
    auto stored = event();
    // The base event has its approval type removed, so it is put back from the support event.
    stored.approvalTypeId = approval_tests::event().approvalTypeId;
    stored.justificationRequired = true;
    stored.offlineApprovalFallbackAllowed = true;
    stored.kernelResponseDependsOnMessage = true;
    stored.message = "<!--OFFLINE--><p>{{" + qel::QELOfflineApprovalRequestKeyChallengeV1 +
                     "}}</p><!--/OFFLINE-->";
    open(stored);
    controller->controlTextDidChange("reason");
    // No scripted approval is queued, so the request reaches the real client and meets this
    // timeout.
    web->setDefault(approval_tests::ScriptedWebClient::timedOut());
    controller->primaryButtonPressed();
    drain();
    EXPECT_EQ(panel->state().continueButtonTitle, "Generate");
    EXPECT_EQ(request->status(), Status::offlineGenerateCode);
    controller->primaryButtonPressed();
    EXPECT_FALSE(panel->state().isContinueEnabled);
    drain();
    EXPECT_EQ(request->status(), Status::offlineAwaitingResponse);
    EXPECT_EQ(panel->state().continueButtonTitle, "Verify");
    EXPECT_EQ(panel->state().reasonLabelText, "Response Code (required)");
    const auto html = shownHtml();
    EXPECT_TRUE(html.starts_with("<p>RQ") && html.ends_with("</p>")) << html;
    // Takes off the 3 characters of "<p>" and the 4 of "</p>": a page "<p>RQ12</p>" of 11
    // characters gives 4 characters from position 3, "RQ12".
    return html.substr(3, html.size() - 7);
  }
  void verify(const std::string& code) {
    controller->controlTextDidChange(code);
    controller->primaryButtonPressed();
    drain();
  }

  testing_support::TestRoot root;
  std::shared_ptr<approval_tests::StubClientService> service =
      std::make_shared<approval_tests::StubClientService>();
  std::shared_ptr<testing_support::FakeQeld> qeld;
};

TEST_F(OfflineApproval, AWrongCodeIsShownAndTheRightOneGoesAhead) {
  const auto challenge = generate();
  verify("WRONG");
  EXPECT_EQ(panel->state().failureMessage, "Verification code was invalid.");
  // A wrong code leaves the button usable, so the user can simply type again.
  EXPECT_TRUE(panel->state().isContinueEnabled);
  verify("resp-" + challenge);  // any letter case
  EXPECT_EQ(request->status(), Status::offlineVerified);
  // The enforcement service was asked about this event and request id and answered with the
  // challenge, which is the match that makes the code valid.
  EXPECT_EQ(qeld->calls().back(), "verifyOfflineApprovalForEvent: /usr/local/bin/tool " +
                                      request->requestId().value_or("") + " " + challenge);
  // From here the flow is that of a held launch: approval first, and the action code after the
  // alert.
  EXPECT_EQ(delegate->calls, std::vector<std::string>{"approve"});
  panel->pressAlertButton();
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{"approve", "action 1"}));
}

TEST_F(OfflineApproval, TheAttemptLimitLocksTheButtonUntilTheTextChanges) {
  const auto challenge = generate();
  // Each code is different, so the limit counts attempts and not repeats of one text. The fifth
  // shows the message and disables the button.
  for (int attempt = 0; attempt < 5; ++attempt) verify("WRONG" + std::to_string(attempt));
  EXPECT_EQ(panel->state().failureMessage, "Too many attempts to verify offline approval.");
  EXPECT_FALSE(panel->state().isContinueEnabled);
  // Once the limit is reached, even the right code does not lead to a verified request.
  verify("RESP-" + challenge);
  EXPECT_NE(request->status(), Status::offlineVerified);
}

TEST_F(MessageWindow, UnknownStatusesOnThePrimaryButtonOnlyLog) {
  open(event());
  for (auto status : {Status::offlineVerified, Status::cancelled}) {
    request->setStatus(status);
    // Goes straight to the controller, so it arrives whatever the state of the button on the
    // panel.
    controller->primaryButtonPressed();
  }
  EXPECT_TRUE(delegate->calls.empty());
  EXPECT_EQ(panel->fadeOuts, 0);
}

TEST_F(MessageWindow, ASignInPanelFadesWhenAnotherWindowBecomesKeyUnlessCertificatesShow) {
  auto stored = event();
  stored.authenticatorConfiguration = signInConfiguration();
  open(stored);
  controller->windowDidResignKey();
  drain();
  EXPECT_EQ(panel->fadeOuts, 1);
  auto plain = event();
  open(plain);
  controller->windowDidResignKey();
  drain();
  // The record is shared by both windows, so a count that stays at 1 means the plain message did
  // not fade.
  EXPECT_EQ(panel->fadeOuts, 1);
}

TEST_F(MessageWindow, AContentHeightReachesThePanel) {
  open(event());
  controller->didReceiveScriptMessage("scrollHeight", "300");
  controller->didReceiveScriptMessage("scrollHeight", "nan");
  // The "nan" report is ignored and does not reset the height, so the earlier 300 stands.
  EXPECT_EQ(panel->state().contentHeight, 300);
}

// The start-up names what the windows would be missing.
TEST(MessageWindowDependencies, TheApprovalServiceAndTheMainExecutorAreRequired) {
  asio::io_context io;
  // The empty second executor and the null table are allowed, since both have defaults; the null
  // approval service is the one reported.
  QELMessageWindowController::Dependencies windows{io.get_executor(), {}, nullptr, nullptr};
  EXPECT_EQ(windows.missing(), "the message windows' approval service");
  // Having a service is enough for this check, so a wrapper around nothing will do.
  windows.approvals = std::make_shared<ScriptedApprovals>(nullptr);
  EXPECT_EQ(windows.missing(), std::nullopt) << "the worker and the sign-in table have defaults";
  windows.main = {};
  EXPECT_EQ(windows.missing(), "the message windows' main executor");
}

}  // namespace
}  // namespace trelvan
