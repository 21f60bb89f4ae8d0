/*
 * Drives the notification manager with stored events and checks what comes out: decisions and
 * calls to the enforcement service, message windows, posted notifications and calls to the
 * application. Events enter through the notifier proxy or by a direct call, and the fixture
 * records the effects. Work crosses sockets and an executor, so a test pumps until a condition
 * holds before it reads a result. An event's idx ties its request, its window and its later
 * actions together, so tests keep the event they sent in order to look them up again.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "app/notifications/tests/ManagerFixture.h"
#include "enforcement/policy/actions/DisplayAdvancedMessageContract.h"
#include "enforcement/policy/xpc/QELNotifierXPC.h"

namespace trelvan {
namespace {

using Notifier = qel::QELNotifierXPC;
using Status = qel::QELEventRequest::Status;

class NotificationManager : public testing::ManagerFixture {
 protected:
  // Shows the event through the notifier over the real sockets and waits for its window.
  void show(const qel::QELStoredEvent& stored) {
    // A fatal assertion in a helper ends only the helper: a test that calls this goes on after a
    // failed wait, with the failure already recorded.
    auto proxy = notifier();
    proxy.call(&Notifier::postAdvancedMessage, stored);
    ASSERT_TRUE(pump([&] { return manager->messageController(*stored.idx) != nullptr; }));
  }
};

TEST_F(NotificationManager, AHeldLaunchIsDeniedAtOnceWithExactlyTheAnswersBytes) {
  // The path is longer than the answer can carry: 2000 characters go in and 1023 come out below,
  // so the cut is tested along with the layout.
  auto stored = event(std::string(2000, 'a'));
  // The launch waits for a message that will not be shown, so no window can ever answer it. The
  // manager has to send the deny itself.
  stored.kernelResponseDependsOnMessage = true;
  stored.showMessage = false;
  notifier().call(&Notifier::postAdvancedMessage, stored);
  ASSERT_TRUE(pump([&] { return !qeld->decisions().empty(); }));
  const auto decision = qeld->decisions().front();
  // The decision is compared as raw bytes, not by its fields, so a moved field or changed padding
  // fails here. The static_assert ties the buffer to the structure's size, which keeps the memcpy
  // within both.
  unsigned char bytes[6176];
  static_assert(sizeof decision == sizeof bytes);
  std::memcpy(bytes, &decision, sizeof bytes);
  // The second argument only picks the type and so the width of the read; its value is
  // overwritten. Copying with memcpy allows a read at any offset without regard to alignment.
  const auto at = [&](std::size_t offset, auto value) {
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
  };
  EXPECT_EQ(at(0, std::int32_t{}), 21);
  EXPECT_EQ(at(8, std::uint64_t{}), 0x0000000100000042u);
  EXPECT_EQ(at(24, std::int32_t{}), 4242);
  EXPECT_EQ(at(28, std::int32_t{}), 77);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes + 32)), std::string(1023, 'a'));
  // These three words fill the gaps between the reads above. Those cover bytes 0 to 3, 8 to 15 and
  // 24 to 31; with 4, 16 and 20 the first 32 bytes are checked without a hole.
  for (std::size_t offset : {std::size_t{4}, std::size_t{16}, std::size_t{20}})
    EXPECT_EQ(at(offset, std::uint32_t{}), 0u) << offset;
  // Starts at 1055, the byte after the last path character, so the terminator and the whole rest
  // of the structure must be zero. ASSERT stops at the first wrong byte instead of reporting
  // thousands.
  for (std::size_t offset = 32 + 1023; offset < sizeof bytes; ++offset)
    ASSERT_EQ(bytes[offset], 0) << offset;
  EXPECT_EQ(manager->messageController(*stored.idx), nullptr) << "no window without a message";
}

// While the enforcement service refuses this program (its code was replaced by an upgrade), an
// answer to a held launch that cannot be sent is named with its launch on one line, and the
// expected refusal itself writes nothing at error level.
TEST_F(NotificationManager, AnAnswerThatCannotBeSentIsNamedWithItsLaunchAndNoError) {
  testing_support::LogCapture log;
  // Obtained while this program is still trusted, because the file is emptied next and new
  // connections are refused from then on.
  auto proxy = notifier();
  // The test program is no agent program any more: the service refuses every new connection.
  testing_support::writeFile(root / std::string(platform::CodeRequirement::kTrustedProgramsFile),
                             "");
  control->expectRefusals();
  auto stored = event("/opt/held/tool");
  stored.kernelResponseDependsOnMessage = true;
  stored.showMessage = false;
  proxy.call(&Notifier::postAdvancedMessage, stored);
  // No decision will arrive in this test, so the warning itself is what the test waits for.
  const auto named = [&] { return log->contains("could not be sent"); };
  ASSERT_TRUE(pump(named));
  control->waitUntilSent();
  EXPECT_TRUE(qeld->decisions().empty());
  // Split by level because the two have different rules: no error at all, but exactly one warning,
  // so that the failure and its launch stand on one line.
  std::vector<std::string> warnings, errors;
  for (const auto& line : log->lines()) {
    // The service, in this process, writes its refusals of its own.
    if (line.category != "notificationmanager") continue;
    if (line.level == platform::LogLevel::Error) errors.push_back(line.message);
    if (line.level == platform::LogLevel::Warning) warnings.push_back(line.message);
  }
  // The streamed text is evaluated only when the expectation fails, so front() is not reached with
  // an empty vector.
  EXPECT_TRUE(errors.empty()) << errors.front();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("the launch of /opt/held/tool by process 4242"), std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[0].find("refuses this program until it has started anew"), std::string::npos)
      << warnings[0];
}

// Both launches are held and both get a decision, but the file gets a single window. The second
// event is answered without becoming a request with a window of its own.
TEST_F(NotificationManager, ASecondMessageForTheSameFileRaisesTheFirstWindow) {
  auto first = event();
  first.kernelResponseDependsOnMessage = true;
  first.approvalTypeId = "type";
  show(first);
  // Set after the window is up, so that the button title checked at the end shows whether the
  // second message made the window read its request again.
  manager->pendingEvent(*first.idx)->setStatus(Status::pending);
  auto second = event();
  second.kernelResponseDependsOnMessage = true;
  notifier().call(&Notifier::postAdvancedMessage, second);
  // The decision travels through the service while the raised window is seen in this process, so
  // neither implies the other and each gets its own wait.
  ASSERT_TRUE(pump([&] { return qeld->decisions().size() == 2; }));
  // at() throws if no window was recorded, where plain indexing would be undefined.
  ASSERT_TRUE(pump([&] { return panels.at(0)->toFront == 1; }));
  EXPECT_EQ(panels.size(), 1u);
  EXPECT_EQ(manager->messageController(*second.idx), nullptr);
  EXPECT_EQ(panels[0]->state().continueButtonTitle, "Continue") << "reloaded";
}

TEST_F(NotificationManager, OwnLaunchesCopiesAndSudoAreNeverDeniedEarly) {
  // Each shape gives one reason against an early deny: the launch comes from this very process, or
  // the event is a copy or a sudo command. The event is otherwise a held one, like those denied at
  // once in the tests above.
  for (auto shape : std::vector<std::function<void(qel::QELStoredEvent&)>>{
           [](auto& e) { e.pid = ::getpid(); },
           [](auto& e) { e.operation = qel::EventOperation::fileCopyInstall; },
           [](auto& e) { e.operation = qel::EventOperation::sudoPlugin; }}) {
    auto stored = event();
    // Gives each round a file of its own: with one window added per round, the offsets are 0, 1
    // and 2. With the same file, the later rounds would raise the first window, and show() would
    // wait in vain for a new one.
    stored.vnode_id = *stored.vnode_id + panels.size();
    stored.kernelResponseDependsOnMessage = true;
    shape(stored);
    show(stored);
  }
  EXPECT_TRUE(sentCalls().empty());
}

// A package waiting in the pending install events takes the answer in place of a launch decision.
// The deny reaches the installer as response 32, and the service records no decision.
TEST_F(NotificationManager, AWindowsAnswerForAPendingInstallerGoesOnlyToTheInstaller) {
  auto package = event("/tmp/tool.pkg");
  package.operation = qel::EventOperation::installHelper;
  notifier().call(&Notifier::installPackage, package);
  ASSERT_TRUE(pump([&] { return manager->pendingInstallEvents().size() == 1; }));
  // Built anew for the same path and without the install operation, so it has an idx of its own.
  // The manager must still find the waiting package, and the event it reports must carry the
  // package's idx, not this one's.
  auto answer = event("/tmp/tool.pkg");
  manager->windowDidCloseWithKernelResponseDeny(true, answer);
  EXPECT_EQ(sentCalls({"installPackageForUserCompletion: /tmp/tool.pkg 32"}),
            std::vector<std::string>{"installPackageForUserCompletion: /tmp/tool.pkg 32"});
  EXPECT_TRUE(qeld->decisions().empty());
  EXPECT_EQ(qeld->events().back().second.idx, package.idx) << "the entry keeps its own idx";
}

TEST_F(NotificationManager, InstallerCallbacksOpenThePackageUnlessDenied) {
  // Of the responses tried, only 32 keeps the package from being opened. 99 opens it just as 8, 16
  // and 64 do.
  for (const auto& [response, opens] : std::vector<std::pair<std::int64_t, bool>>{
           {8, true}, {16, true}, {64, true}, {99, true}, {32, false}}) {
    // The list of started programs lives in the fixture and outlasts a round, so it is emptied for
    // the count below to concern this response alone.
    started.clear();
    auto package = event("/tmp/p.pkg");
    manager->installPackage(package);
    auto evaluating = package;
    // An interim callback, not an answer: it must start nothing, and the package must stay pending
    // so that the answer sent next still finds it.
    evaluating.response = qel::EventResponse::kernelStillEvaluating;
    manager->helperCallback(evaluating);
    EXPECT_TRUE(started.empty());
    auto answered = package;
    answered.response = response;
    manager->helperCallback(answered);
    EXPECT_EQ(started.size(), opens ? 1u : 0u) << response;
    if (opens) {
      EXPECT_EQ(started[0], (root / std::string(QELNotificationManager::kInstallerPath)).string() +
                                " /tmp/p.pkg");
    }
    // The entry is removed after a deny as well as after an opening, so the next round, which uses
    // the same path, begins with none.
    EXPECT_TRUE(manager->pendingInstallEvents().empty());
  }
}

// The cancel is matched by process, not by idx: it is a second event with its own idx that shares
// the fixture's pid. Closing the window this way sends nothing back, whereas a sudo window closed
// with code 0 reports 32.
TEST_F(NotificationManager, ASudoCancelForAPidClosesItsWindowWithoutADeny) {
  auto stored = event();
  stored.operation = qel::EventOperation::sudoPlugin;
  show(stored);
  auto cancelled = event();
  cancelled.operation = qel::EventOperation::sudoPlugin;
  cancelled.response = -2;
  manager->helperCallback(cancelled);
  ASSERT_TRUE(pump([&] { return panels[0]->closed; }));
  EXPECT_EQ(manager->pendingEvent(*stored.idx), nullptr);
  EXPECT_TRUE(sentCalls().empty());
}

// One row of the table: an event's operation, the code given to takeAction, and everything that
// must follow from the two. Calls to the service and calls to the application are listed apart
// because they are recorded apart.
struct ActionCase {
  const char* name;
  // Zero leaves the operation as the fixture's event has it, which is how the plain launch rows
  // are written.
  std::int64_t operation;
  std::uint64_t code;
  std::vector<std::string> calls;
  std::vector<std::string> app;
  bool kept;  // the request stays
};

class TakeAction : public NotificationManager, public ::testing::WithParamInterface<ActionCase> {};

// Finishing a request and closing its window are separate results. Code 2 closes the window but
// keeps the request, while code 4 keeps both.
TEST_P(TakeAction, FinishesTheEventByOperationAndCode) {
  const auto& c = GetParam();
  auto stored = event();
  if (c.operation) stored.operation = c.operation;
  show(stored);
  manager->takeAction(c.code, *stored.idx);
  auto calls = sentCalls(c.calls);
  auto expected = c.calls;
  // The order of the calls is not part of the contract checked here, so both sides are sorted.
  // Comparing whole lists still catches a call that is missing, extra or sent twice.
  std::sort(calls.begin(), calls.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(calls, expected);
  // A condition that never holds, with no time to wait, just lets work that is already queued run.
  // Calls to the application go through the main executor and would otherwise not be recorded yet.
  pump([] { return false; }, std::chrono::milliseconds(0));
  EXPECT_EQ(app->calls, c.app);
  EXPECT_EQ(manager->pendingEvent(*stored.idx) != nullptr, c.kept);
  // Codes 0 to 3 close the window and anything higher leaves it open; the row with code 4 is the
  // one that stays.
  EXPECT_EQ(manager->messageController(*stored.idx) == nullptr, c.code <= 3);
}

// Sent when a copy, install or sudo request ends. Copy and sudo rows pair it with a completion
// call, and the cancelled install sends it alone.
const std::string kCancel = "cancelAdvancedMessageActionTarget: /usr/local/bin/tool";
// The value sent for going ahead depends on the operation: code 1 gives 256 for a copy and 512 for
// sudo. Closing with code 0 gives 32 for both, and a sudo cancel gives -2. Rows for just-in-time
// rights expect a call to the application and none to the service.
INSTANTIATE_TEST_SUITE_P(
    Table, TakeAction,
    ::testing::Values(ActionCase{"copyClosed",
                                 1,
                                 0,
                                 {kCancel, "copyInstallCompletion: /usr/local/bin/tool 32"},
                                 {},
                                 false},
                      ActionCase{"copyGoAhead",
                                 1,
                                 1,
                                 {kCancel, "copyInstallCompletion: /usr/local/bin/tool 256"},
                                 {},
                                 false},
                      ActionCase{"installCancelled", 2, 3, {kCancel}, {}, false},
                      ActionCase{"sudoCancelled",
                                 3,
                                 3,
                                 {"evaluateSudoCommandCompletion: /usr/local/bin/tool -2", kCancel},
                                 {},
                                 false},
                      ActionCase{"sudoClosed",
                                 3,
                                 0,
                                 {"evaluateSudoCommandCompletion: /usr/local/bin/tool 32", kCancel},
                                 {},
                                 false},
                      ActionCase{
                          "sudoGoAhead",
                          3,
                          1,
                          {"evaluateSudoCommandCompletion: /usr/local/bin/tool 512", kCancel},
                          {},
                          false},
                      ActionCase{"jitClosed", 4, 0, {}, {"jitMode 0"}, false},
                      ActionCase{"jitGoAhead", 4, 1, {}, {"activate"}, false},
                      // A plain executable without a bundle is run again by the user.
                      ActionCase{"launchGoAhead", 0, 1, {}, {}, false},
                      ActionCase{"announce", 0, 2, {}, {}, true},
                      ActionCase{"codeFour", 0, 4, {}, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NotificationManager, AnUnknownIndexChangesNothing) {
  auto stored = event();
  show(stored);
  // Only one event was shown, so the next index belongs to no request. The code is one that would
  // otherwise close the window.
  manager->takeAction(0, *stored.idx + 1);
  EXPECT_TRUE(sentCalls().empty());
  EXPECT_NE(manager->pendingEvent(*stored.idx), nullptr);
}

TEST_F(NotificationManager, AnApprovedRequestTurningDeniedIsAnnouncedAsRevoked) {
  auto stored = event();
  show(stored);
  auto request = manager->pendingEvent(*stored.idx);
  // Leaves the expiry key out when the text is empty, since an absent expiry and an empty one are
  // different JSON.
  const auto answer = [](int status, std::string expiry) {
    nlohmann::json object = {{"ApprovalRequestId", "R1"}, {"Status", status}};
    if (!expiry.empty()) object["ExpiryTime"] = expiry;
    return qel::ApprovalRequestResponse(object, std::nullopt);
  };
  request->setMostRecentResponse(answer(2, "2026-12-31T12:00:00Z"));
  request->setMostRecentResponse(answer(2, "2026-12-31T12:00:00Z"));
  // Nothing is expected, so there is no condition to wait for; queued work is run first so that a
  // wrongly posted notification would be seen.
  pump([] { return false; }, std::chrono::milliseconds(0));
  EXPECT_TRUE(center->added().empty()) << "the same expiry twice posts nothing";
  // Status 3 is a denial. Because the last answer was an approval, it is announced as a revocation
  // and not as an ordinary denial.
  request->setMostRecentResponse(answer(3, ""));
  ASSERT_TRUE(pump([&] { return center->added().size() == 1; }));
  EXPECT_EQ(center->added()[0].content.body,
            "The approval for 'tool' has been revoked by your administrator.");
  EXPECT_EQ(center->added()[0].content.title, "Approval Revoked");
}

TEST_F(NotificationManager, ANewExpiryOnTheLastDayOfTheYearShowsItsOwnYear) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  auto stored = event();
  stored.operation = qel::EventOperation::jitElevatedAccess;
  show(stored);
  auto request = manager->pendingEvent(*stored.idx);
  // The first approval only sets the expiry to compare with. The second moves it by a day, and
  // that change is what gets announced.
  request->setMostRecentResponse(qel::ApprovalRequestResponse(
      nlohmann::json{
          {"ApprovalRequestId", "R"}, {"Status", 2}, {"ExpiryTime", "2024-12-30T12:00:00Z"}},
      std::nullopt));
  request->setMostRecentResponse(qel::ApprovalRequestResponse(
      nlohmann::json{
          {"ApprovalRequestId", "R"}, {"Status", 2}, {"ExpiryTime", "2024-12-31T12:00:00Z"}},
      std::nullopt));
  ASSERT_TRUE(pump([&] { return center->added().size() == 1; }));
  // The text is in local time, hence the zone fixed to UTC above. December 31, 2024 lies in the
  // first ISO week of 2025, so a week-based year would print 2025 here.
  EXPECT_EQ(center->added()[0].content.body,
            "The expiration time has been changed by your administrator to Dec 31, 2024 at "
            "12:00:00 PM.");
  // One entry for two approvals: the application hears of the changed expiry, not of the first
  // one.
  EXPECT_EQ(app->calls, std::vector<std::string>{"newExpiry"});
}

TEST_F(NotificationManager, AdminRightsAreAskedForThroughTheRequestPolicysWindow) {
  // No policy has been set yet, so the call returns false and the user gets an error notification
  // in place of a window.
  EXPECT_FALSE(manager->postAdvancedMessageForJITElevatedAccessApproval());
  ASSERT_TRUE(pump([&] { return center->added().size() == 1; }));
  EXPECT_EQ(center->added()[0].content.body,
            qel::QELJITElevatedAccessNotificationErrorIncorrectPoliciesText);

  auto snapshot = std::make_shared<qel::PolicySnapshot>();
  auto action = std::make_shared<qel::DisplayAdvancedMessageContract>();
  action->ItemId = "90DEDEDC-3132-4C4D-B876-A0AA743F26E6";
  action->approvalTypeId = "type";
  action->messageType = qel::DisplayAdvancedMessageContract::approvalRequest;
  // The placeholders are filled when the message is made. The application name becomes the fixed
  // text for admin rights, as the request concerns no particular program's window.
  action->message = "<html>{{app-name}} for {{user-name}} on {{computer-name}}</html>";
  snapshot->jitAdminAction = action;
  snapshot->jitAdminPolicyId = zv::Uuid::parse("0E0A0201-7C1D-4E2B-9A55-000000000401");
  snapshot->jitAdminSendPolicyEvent = true;
  snapshot->values.machineId = "machine";
  jitPolicy = snapshot;
  EXPECT_TRUE(manager->postAdvancedMessageForJITElevatedAccessApproval());
  ASSERT_TRUE(pump([&] { return controllers.size() == 1; }));
  const auto& shown = controllers[0]->storedEvent();
  EXPECT_TRUE(shown.isJITElevatedAccessOperation());
  EXPECT_TRUE(shown.isOfflineApprovalFallbackAllowed());
  EXPECT_EQ(shown.justificationRequired, true);
  EXPECT_EQ(shown.agentId, "machine");
  EXPECT_NE(shown.message->find("JIT Admin Privileges for "), std::string::npos);
  // The computer's name contains markup in this fixture. It must appear escaped, or it would
  // become part of the message's HTML.
  EXPECT_NE(shown.message->find("on &lt;b&gt;host&lt;/b&gt;"), std::string::npos) << *shown.message;
  // The request's program is the one asking: this test's.
  const auto stored =
      "storeJITElevatedAccessEvent: " + std::filesystem::read_symlink("/proc/self/exe").string() +
      " 0";
  EXPECT_EQ(sentCalls({stored}), std::vector<std::string>{stored});
}

TEST_F(NotificationManager, UtilityCallsReachTheApplicationOnTheMainExecutor) {
  manager->toggleJITMode();
  // The call only queues the work: nothing reaches the application until the main executor is
  // pumped.
  EXPECT_TRUE(app->calls.empty());
  ASSERT_TRUE(pump([&] { return app->calls == std::vector<std::string>{"toggle"}; }));
}

// The start-up names the first dependency the manager would be missing.
TEST(NotificationManagerDependencies, TheFirstMissingOneIsNamed) {
  asio::io_context io;
  // Builds a fresh set each time, so a case that removes one dependency does not affect the next.
  // The clock is not set here, yet nothing is reported missing, so it has a default.
  const auto complete = [&io] {
    QELNotificationManager::Dependencies dependencies;
    dependencies.main = io.get_executor();
    dependencies.control = std::make_shared<QELControlSender>();
    dependencies.notifications = std::make_shared<platform::ui::RecordingNotificationCenter>();
    // Only the factory's presence is tested, so it may return no window.
    dependencies.windows = [](auto) { return nullptr; };
    return dependencies;
  };
  EXPECT_EQ(complete().missing(), std::nullopt);
  const struct {
    std::function<void(QELNotificationManager::Dependencies&)> remove;
    const char* named;
  } cases[] = {
      {[](auto& d) { d.main = {}; }, "main executor"},
      {[](auto& d) { d.control = nullptr; }, "control sender"},
      {[](auto& d) { d.notifications = nullptr; }, "user notification center"},
      {[](auto& d) { d.windows = nullptr; }, "message window factory"},
      {[](auto& d) { d.clock = nullptr; }, "clock"},
  };
  for (const auto& c : cases) {
    auto dependencies = complete();
    c.remove(dependencies);
    EXPECT_EQ(dependencies.missing(), std::string("the notification manager's ") + c.named);
  }
}

}  // namespace
}  // namespace trelvan
