/*
 * Checks what notifications say and what happens when the user answers them. The first part calls
 * the text functions directly with a fixed time, so a row depends only on its event, status, name
 * and expiry. The second part runs the manager: an event is shown to obtain its request, a
 * notification is posted for it or its status is changed, and the result is read from the pending
 * requests and the recorded calls. A notification's identifier is its event's idx in decimal,
 * which is how a click, a dismissal or the sweep finds the request again.
 */
#include <gtest/gtest.h>

#include "app/notifications/NotificationTexts.h"
#include "app/notifications/tests/ManagerFixture.h"
#include "enforcement/policy/xpc/QELNotifierXPC.h"

namespace trelvan {
namespace {

using Status = qel::QELEventRequest::Status;
using namespace std::chrono_literals;

// One row: the inputs that pick the wording and the texts that must come out. A body may hold a {}
// where the test puts the formatted expiry.
struct TextCase {
  const char* name;
  std::int64_t status;
  std::function<void(qel::QELStoredEvent&)> shape;
  // Also picks the name passed in: "Tool" with a bundle, the full file path without one.
  bool hasBundle;
  bool expires;
  NotificationTexts expected;
};

class Texts : public ::testing::TestWithParam<TextCase> {};

TEST_P(Texts, FollowTheStatusAndTheKindOfEvent) {
  const auto& c = GetParam();
  qel::QELStoredEvent event;
  event.filePath = "/usr/local/bin/tool";
  c.shape(event);
  // A fixed time keeps the remaining period exact, whatever the real clock says.
  const auto now = std::chrono::system_clock::time_point(1'700'000'000s);
  std::optional<std::chrono::system_clock::time_point> expiry;
  // 50 hours is two days and two hours, and the texts say "2 days": the odd hours do not show.
  if (c.expires) expiry = now + 50h;
  const auto name = c.hasBundle ? std::string("Tool") : *event.filePath;
  auto expected = c.expected;
  // The expiry is printed in local time, so it cannot be written into the table. fmt::runtime is
  // needed because the format string is known only when the test runs.
  if (c.expires && expected.body)
    expected.body = fmt::format(fmt::runtime(*expected.body), formatExpiry(*expiry));
  EXPECT_EQ(notificationTextsFor(event, c.status, name, c.hasBundle, expiry, now), expected);
}

const auto kNone = [](qel::QELStoredEvent&) {};
// The operation is captured by value, since the returned function is kept in the table long after
// this call has ended.
const auto kOp = [](std::int64_t operation) {
  return [operation](qel::QELStoredEvent& e) { e.operation = operation; };
};
const auto kSignIn = [](qel::QELStoredEvent& e) {
  e.authenticatorConfiguration = testing::signInConfiguration();
};
const auto kJit = kOp(qel::EventOperation::jitElevatedAccess);

// Without an expiry an approval is good for one run; with one, the body gives the period and the
// end. Just-in-time requests keep their own title whatever the status and use the general category
// even when denied. A pending request gets an empty title, and a status outside the known ones
// gets an empty category as well.
INSTANTIATE_TEST_SUITE_P(
    Table, Texts,
    ::testing::Values(
        TextCase{"deniedSignIn",
                 3,
                 kSignIn,
                 true,
                 false,
                 {"Authentication timed out for Tool", "Reopen the application to try again.",
                  std::nullopt, std::string(kDeniedCategory)}},
        TextCase{"deniedJit",
                 3,
                 kJit,
                 false,
                 false,
                 {"JIT Admin Privileges", std::nullopt, "The request was denied.",
                  std::string(kGeneralCategory)}},
        TextCase{"denied",
                 3,
                 kNone,
                 false,
                 false,
                 {"Denied - /usr/local/bin/tool", std::nullopt, std::nullopt,
                  std::string(kDeniedCategory)}},
        TextCase{"approvedOnce",
                 2,
                 kNone,
                 true,
                 false,
                 {"Approved - Tool", "Click here to launch", "Approved to run one time",
                  std::string(kApprovedCategory)}},
        TextCase{"approvedTool",
                 2,
                 kNone,
                 false,
                 false,
                 {"Approved - /usr/local/bin/tool", "Manually run from terminal",
                  "Approved to run one time", std::string(kApprovedCategory)}},
        TextCase{"approvedCopy",
                 2,
                 kOp(1),
                 true,
                 false,
                 {"Approved - Tool", "Click here to continue", "Approved to run one time",
                  std::string(kApprovedCategory)}},
        TextCase{"approvedSudo",
                 2,
                 kOp(3),
                 false,
                 true,
                 {"Approved - /usr/local/bin/tool", "Command running under sudo",
                  "Approved to run within 2 days. Expires {}.", std::string(kApprovedCategory)}},
        TextCase{
            "approvedJit",
            2,
            kJit,
            false,
            true,
            {"JIT Admin Privileges", std::nullopt,
             "The request was approved for 2 days. Expires {}", std::string(kGeneralCategory)}},
        TextCase{"pending",
                 1,
                 kNone,
                 true,
                 false,
                 {"", std::nullopt, std::nullopt, std::string(kGeneralCategory)}},
        TextCase{
            "pendingJit",
            1,
            kJit,
            true,
            false,
            {"JIT Admin Privileges", std::nullopt, std::nullopt, std::string(kGeneralCategory)}},
        TextCase{"other", 5, kNone, true, false, {"", std::nullopt, std::nullopt, ""}}),
    [](const auto& info) { return std::string(info.param.name); });

// The zone is fixed because the text is in local time; elsewhere the same instants could print
// another hour or even another day.
TEST(ExpiryText, LateDecemberShowsTheCalendarYear) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 2024-12-31 and 2018-12-31 fall in the next year's first week.
  EXPECT_EQ(formatExpiry(std::chrono::system_clock::time_point(1735646400s)),
            "Dec 31, 2024 at 12:00:00 PM");
  // Midnight, next to the noon above: in the 12-hour clock both must print as 12, told apart only
  // by AM and PM.
  EXPECT_EQ(formatExpiry(std::chrono::system_clock::time_point(1546214400s)),
            "Dec 31, 2018 at 12:00:00 AM");
}

class Notifications : public testing::ManagerFixture {
 protected:
  // Posts straight to the manager, without the sockets, and returns the request it made. A
  // function that returns a value cannot use ASSERT, so after a failed wait the test goes on with
  // a null request.
  std::shared_ptr<qel::QELEventRequest> shown(qel::QELStoredEvent stored) {
    manager->postAdvancedMessage(stored);
    EXPECT_TRUE(pump([&] { return manager->pendingEvent(*stored.idx) != nullptr; }));
    return manager->pendingEvent(*stored.idx);
  }
};

TEST_F(Notifications, CategoriesAreRegisteredOnce) {
  const auto categories = center->categories();
  // Fatal, because the lines below index into the list.
  ASSERT_EQ(categories.size(), 3u);
  EXPECT_EQ(categories[0].identifier, kApprovedCategory);
  EXPECT_EQ(categories[0].actions.size(), 2u);
  EXPECT_TRUE(categories[1].customDismissAction);
  EXPECT_FALSE(categories[2].customDismissAction);
}

// A denial leaves nothing for the user to decide, so the request goes without a click. The
// notification itself stays in the center and can still be looked up by idx.
TEST_F(Notifications, ADeniedNotificationFinishesTheEventAtOnce) {
  auto stored = event();
  stored.authenticatorConfiguration = testing::signInConfiguration();
  auto request = shown(stored);
  manager->postNotificationWithEventRequest(request, Status::denied);
  ASSERT_TRUE(pump([&] { return manager->pendingEvent(*stored.idx) == nullptr; }));
  const auto posted = center->shown(std::to_string(*stored.idx));
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->content.title, "Authentication timed out for /usr/local/bin/tool");
  EXPECT_EQ(posted->content.userInfo.at("status"), 3);
}

TEST_F(Notifications, ClickingAnApprovedNotificationGoesAheadAndAPendingOneChangesNothing) {
  auto pendingEvent = event();
  // The two events need different files, or the second would count as a repeat of the first and
  // get no request of its own.
  pendingEvent.vnode_id = 1;
  auto pendingRequest = shown(pendingEvent);
  manager->postNotificationWithEventRequest(pendingRequest, Status::pending);
  ASSERT_TRUE(pump([&] { return center->added().size() == 1; }));
  ASSERT_TRUE(center->respond(std::to_string(*pendingEvent.idx), "default"));
  // Runs whatever the click queued before checking that the pending request is still there; a late
  // removal would be missed otherwise.
  pump([&] { return false; }, 0ms);
  EXPECT_NE(manager->pendingEvent(*pendingEvent.idx), nullptr);

  auto approved = event();
  approved.vnode_id = 2;
  approved.operation = qel::EventOperation::sudoPlugin;
  auto request = shown(approved);
  manager->postNotificationWithEventRequest(request, Status::approved);
  // The count includes the pending notification posted earlier, so two means the approved one has
  // arrived.
  ASSERT_TRUE(pump([&] { return center->added().size() == 2; }));
  ASSERT_TRUE(center->respond(std::to_string(*approved.idx), "default"));
  // Checked without pumping: the request is already finished when respond() returns.
  EXPECT_EQ(manager->pendingEvent(*approved.idx), nullptr);
  const auto calls = sentCalls({"evaluateSudoCommandCompletion: /usr/local/bin/tool 512"});
  // Searched for rather than compared as a whole, because finishing a sudo event may send other
  // calls besides its completion.
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "evaluateSudoCommandCompletion: /usr/local/bin/tool 512"),
            calls.end());
  pump([&] { return false; }, 0ms);
  // Both clicks are passed to the application, even the one on the pending notification that
  // changed nothing else.
  EXPECT_EQ(app->calls, (std::vector<std::string>{"click", "click"}));
}

TEST_F(Notifications, DismissingAnApprovedNotificationFinishesTheEventAsClosed) {
  auto stored = event();
  stored.operation = qel::EventOperation::sudoPlugin;
  auto request = shown(stored);
  manager->postNotificationWithEventRequest(request, Status::approved);
  ASSERT_TRUE(pump([&] { return center->added().size() == 1; }));
  // Dismissing an approved notification counts as closing it, not as going ahead: sudo is told 32,
  // where a click gives 512.
  center->respond(std::to_string(*stored.idx), "dismiss");
  EXPECT_EQ(manager->pendingEvent(*stored.idx), nullptr);
  const auto calls = sentCalls({"evaluateSudoCommandCompletion: /usr/local/bin/tool 32"});
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "evaluateSudoCommandCompletion: /usr/local/bin/tool 32"),
            calls.end());
}

TEST_F(Notifications, TheSweepDropsVerifiedAndCancelledRequestsWhoseNotificationIsGone) {
  std::vector<std::shared_ptr<qel::QELEventRequest>> requests;
  for (std::int64_t status :
       {Status::offlineVerified, Status::cancelled, Status::pending, Status::offlineVerified}) {
    auto stored = event();
    // Gives the four events the file ids 10 to 13, so that none is taken for a repeat of another.
    stored.vnode_id = requests.size() + 10;
    auto request = shown(stored);
    // Without observers: the status alone, as the sweep finds it.
    request->setStatus(status);
    requests.push_back(request);
  }
  // The sweep is given notification identifiers, which are the idx values as text.
  const auto key = [&](std::size_t i) { return std::to_string(*requests[i]->storedEvent().idx); };
  // The last one's notification is still shown.
  manager->sweepNotificationIdentifiers({key(3)});
  // A request is dropped only if its status is settled and its notification is gone. The first two
  // meet both conditions. The pending one stays although it has no notification, and the last
  // stays although it is verified, because its notification is in the list.
  EXPECT_EQ(manager->pendingEvent(*requests[0]->storedEvent().idx), nullptr);
  EXPECT_EQ(manager->pendingEvent(*requests[1]->storedEvent().idx), nullptr);
  EXPECT_NE(manager->pendingEvent(*requests[2]->storedEvent().idx), nullptr);
  EXPECT_NE(manager->pendingEvent(*requests[3]->storedEvent().idx), nullptr);
}

TEST_F(Notifications, PlainNotificationsNeedAMessage) {
  // The empty message goes first, so if it were posted it would be the entry checked below, ahead
  // of "Hello".
  manager->postNotificationWithCustomMessage("", "Title");
  manager->postNotificationWithCustomMessage("Hello", "Title");
  ASSERT_TRUE(pump([&] { return center->added().size() == 1; }));
  const auto posted = center->added()[0];
  EXPECT_EQ(posted.content.body, "Hello");
  EXPECT_EQ(posted.content.categoryIdentifier, kGeneralCategory);
  // 36 characters is the length of a UUID as text. A plain notification belongs to no event, so it
  // has no idx to be named by and carries no user info.
  EXPECT_EQ(posted.identifier.size(), 36u);
  EXPECT_TRUE(posted.content.userInfo.empty());
}

// The request's status drives the event: an approved just-in-time request asks for admin rights
// (qeld finds and consumes the approval itself), a signed-in event goes ahead, a cancelled one
// is finished as cancelled.
TEST_F(Notifications, StatusChangesFinishApprovedAndSignedInEvents) {
  auto jit = event();
  jit.operation = qel::EventOperation::jitElevatedAccess;
  jit.approvalTypeId = "type";
  jit.vnode_id = 1;
  auto jitRequest = shown(jit);
  // Setting the status is enough: the manager observes the request and acts on the change without
  // a click or a window action.
  jitRequest->setStatus(Status::approved);
  ASSERT_TRUE(pump([&] { return app->calls == std::vector<std::string>{"activate"}; }));
  EXPECT_EQ(manager->jitEventRequest(), jitRequest);
  // No response supplied an expiry here, so the approval runs for an hour from the fixture's
  // clock.
  EXPECT_EQ(jitRequest->expiryTime(), now + std::chrono::seconds(3600));

  auto signIn = event();
  signIn.authenticatorConfiguration = testing::signInConfiguration();
  signIn.operation = qel::EventOperation::fileCopyInstall;
  signIn.vnode_id = 2;
  // The returned pointer is a temporary, but the manager holds the request too, so it outlives
  // this line.
  shown(signIn)->setStatus(Status::approved);
  auto cancelled = event();
  cancelled.authenticatorConfiguration = testing::signInConfiguration();
  cancelled.operation = qel::EventOperation::sudoPlugin;
  cancelled.vnode_id = 3;
  shown(cancelled)->setStatus(Status::cancelled);
  // Written in sorted order, so only the received calls need sorting. The cancel call is there
  // twice, once for the signed-in copy and once for the cancelled sudo command; the just-in-time
  // request adds nothing, as it went to the application.
  const std::vector<std::string> expected{
      "cancelAdvancedMessageActionTarget: /usr/local/bin/tool",
      "cancelAdvancedMessageActionTarget: /usr/local/bin/tool",
      "copyInstallCompletion: /usr/local/bin/tool 256",
      "evaluateSudoCommandCompletion: /usr/local/bin/tool -2"};
  auto calls = sentCalls(expected);
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, expected);
}

}  // namespace
}  // namespace trelvan
