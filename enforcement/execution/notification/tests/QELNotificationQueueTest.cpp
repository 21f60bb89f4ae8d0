/*
 * Tests the notification queue against a recording notifier behind a real endpoint, checking which
 * calls arrive, in which order, and what is logged. The fixture's connect() links the queue to
 * that notifier, optionally as a given user, and callsUpToAMarker() reads what arrived since the
 * last look. The cases cover adds without a notifier, held launches kept for their user, the
 * bounds on kept and pending entries, and replies that must run exactly once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "enforcement/execution/notification/QELNotificationQueue.h"
#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "testing/fakeuserapp/NotifierEndpoint.h"
#include "testing/fakeuserapp/RecordingNotifier.h"
#include "testing/support/TestRoot.h"

namespace {

using testing_support::NotifierEndpoint;
using testing_support::RecordingNotifier;

qel::QELStoredEvent eventFor(const std::string& path) {
  qel::QELStoredEvent event;
  event.filePath = path;
  return event;
}

// The event of a launch held for its user's answer.
qel::QELStoredEvent heldEventFor(const std::string& path, std::int64_t pid) {
  auto event = eventFor(path);
  event.pid = pid;
  event.kernelResponseDependsOnMessage = true;
  return event;
}

// A negative time left gives a launch whose wait is already over, which the queue must refuse to
// keep.
qel::QELNotificationQueue::HeldLaunch heldFor(uid_t user, std::chrono::milliseconds left) {
  return {user, std::chrono::steady_clock::now() + left};
}

class QELNotificationQueueTest : public ::testing::Test {
 protected:
  // Connects the queue to the notifier as the control service does.
  void connect(NotifierEndpoint& endpoint, std::optional<uid_t> owner = std::nullopt) {
    // A failed ASSERT here leaves only connect(), not the calling test, which then goes on without
    // the new connection.
    auto connection = qel::QELXPCConnection::initClient(endpoint.endpoint());
    ASSERT_TRUE(connection);
    connection->setRemoteInterface(qel::QELXPCNotifierInterface::notifierInterface());
    connection->resume();
    queue.setNotifierConnection(connection, owner);
  }
  // Everything the notifier got since the last look, up to a marker call made after the others.
  std::vector<std::string> callsUpToAMarker() {
    // The marker makes "nothing was sent" testable without a fixed wait: calls arrive in order, so
    // whatever was sent earlier stands before it.
    constexpr std::string_view kMarker = "showNotificationForMovingMultipleApps";
    const auto before = seen;
    queue.showNotificationForMovingMultipleApps();
    auto all = notifier->waitForCalls(before + 1);
    // Each round waits for one more call than was last seen, since the first new call may be one
    // under test and not the marker. The bound of 200 rounds keeps a lost marker from hanging the
    // test.
    for (int i = 0; i < 200 && std::find(all.begin() + static_cast<std::ptrdiff_t>(before),
                                         all.end(), kMarker) == all.end();
         ++i)
      all = notifier->waitForCalls(all.size() + 1);
    const auto marker =
        std::find(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(), kMarker);
    // Skips past the marker as well. In the held-launch test the first look finds two messages and
    // the marker, so seen becomes 3; the second finds only a marker at index 3, returns nothing
    // and leaves seen at 4.
    seen = static_cast<std::size_t>(marker - all.begin()) + 1;
    return {all.begin() + static_cast<std::ptrdiff_t>(before), marker};
  }
  // How many of the notifier's recorded calls earlier looks have consumed, markers included.
  std::size_t seen = 0;

  // Members are destroyed in reverse order, so the log capture outlives the queue and the
  // endpoint. The notifier must come before the endpoint, whose initializer uses it.
  testing_support::LogCapture log;
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  NotifierEndpoint endpoint{notifier};
  qel::QELNotificationQueue queue;
};

TEST_F(QELNotificationQueueTest, AddsWithoutANotifierAreLostAndConnectingSendsNothing) {
  queue.addEvent(eventFor("/bin/true"), "", "", 0);
  queue.addEvent(std::nullopt, "message", "title", 0);
  EXPECT_EQ(log->count("No notifier connection, won't add event"), 2u);
  // The plain event and the notification were refused, not queued, so the marker sent after
  // connecting is the first call the notifier sees.
  EXPECT_EQ(queue.pendingCount(), 0u);
  connect(endpoint);
  queue.showNotificationForMovingMultipleApps();  // a marker: it comes after anything sent
  EXPECT_EQ(notifier->waitForCalls(1),
            std::vector<std::string>{"showNotificationForMovingMultipleApps"});
}

// A launch held for its user's answer that finds no notifier waits for one of its user's, as
// long as the launch waits; nothing else is kept.
TEST_F(QELNotificationQueueTest, AHeldLaunchWithoutANotifierIsShownToTheFirstOfItsUserThatLinks) {
  using namespace std::chrono_literals;
  // Of these nine adds four are kept: pids 11, 12 and 14, and the later launch of pid 15, which
  // replaces the earlier one. Pid 13 is past its answer, 16 does not depend on the message, the
  // notification has no event, and 17 comes without a held launch.
  queue.addEvent(heldEventFor("/opt/held", 11), "", "", 0, heldFor(1000, 60s));
  queue.addEvent(heldEventFor("/opt/another-users", 12), "", "", 0, heldFor(1001, 60s));
  queue.addEvent(heldEventFor("/opt/past-its-answer", 13), "", "", 0, heldFor(1000, -1ms));
  queue.addEvent(heldEventFor("/opt/answered-soon", 14), "", "", 0, heldFor(1000, 50ms));
  queue.addEvent(heldEventFor("/opt/replaced", 15), "", "", 0, heldFor(1000, 60s));
  queue.addEvent(heldEventFor("/opt/same-pid-later", 15), "", "", 0, heldFor(1000, 60s));
  auto notHeld = heldEventFor("/opt/answered-at-once", 16);
  notHeld.kernelResponseDependsOnMessage = false;
  queue.addEvent(notHeld, "", "", 0, heldFor(1000, 60s));
  queue.addEvent(std::nullopt, "a notification", "title", 0, heldFor(1000, 60s));
  queue.addEvent(heldEventFor("/opt/no-launch-told", 17), "", "", 0);
  EXPECT_EQ(log->count("No notifier connection, won't add event"), 9u);
  // Pid 14 still counts, as its 50 ms have most likely not run out and nothing has pruned it
  // since.
  EXPECT_EQ(queue.keptCount(), 4u);
  std::this_thread::sleep_for(100ms);  // past the answer of /opt/answered-soon

  // Connecting as user 1000 drops the expired pid 14, sends pids 11 and 15 in the order they were
  // kept, and leaves pid 12 of user 1001.
  connect(endpoint, 1000);
  EXPECT_EQ(callsUpToAMarker(),
            (std::vector<std::string>{"postAdvancedMessage: /opt/held",
                                      "postAdvancedMessage: /opt/same-pid-later"}));
  // The text stops before the elapsed milliseconds, which differ from run to run.
  EXPECT_EQ(log->count("Sent the message of the launch held for pid 11 ('/opt/held') to the "
                       "notifier of user 1000 that linked "),
            1u);
  // Sent as any message is: the answer to it is checked against it.
  const auto sent = queue.sentEvents().latestForPid(11);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(queue.sentEvents().sentTo(*sent->idx, 1000));
  EXPECT_EQ(queue.keptCount(), 1u) << "the other user's waits for that user";

  // A second connection of the same user finds nothing left, as the first one moved the events out
  // of the kept list.
  connect(endpoint, 1000);
  EXPECT_TRUE(callsUpToAMarker().empty()) << "each is shown once";
  connect(endpoint, 1001);
  EXPECT_EQ(callsUpToAMarker(),
            std::vector<std::string>{"postAdvancedMessage: /opt/another-users"});
}

TEST_F(QELNotificationQueueTest, AUserHasAtMostAsManyHeldLaunchesKeptAsMayWaitForAPerson) {
  using namespace std::chrono_literals;
  constexpr auto kBound = qel::QELNotificationQueue::kKeptPerUser;
  // Runs one past the bound: 65 launches with pids 100 to 164, all distinct so that none replaces
  // another. The last, flood64, is refused.
  for (std::size_t i = 0; i <= kBound; ++i)
    queue.addEvent(heldEventFor("/opt/flood" + std::to_string(i), 100 + static_cast<int>(i)), "",
                   "", 0, heldFor(1000, 60s));
  // Another user's launch is still kept after user 1000 has reached the bound, which makes 65 in
  // all.
  queue.addEvent(heldEventFor("/opt/other", 99), "", "", 0, heldFor(1001, 60s));
  EXPECT_EQ(queue.keptCount(), kBound + 1);
  EXPECT_EQ(log->count("Keeping 64 held launches' messages of user 1000 for a notifier, dropping "
                       "this one."),
            1u);
  connect(endpoint, 1000);
  const auto calls = callsUpToAMarker();
  // All 64 arrive although only 11 entries may wait through addEvent: kept events are moved to the
  // pending list without that limit. The last is flood63.
  ASSERT_EQ(calls.size(), kBound);
  EXPECT_EQ(calls.back(), "postAdvancedMessage: /opt/flood" + std::to_string(kBound - 1));
}

TEST_F(QELNotificationQueueTest, EachKindOfEntryIsSentAsItsCallAtOnce) {
  connect(endpoint);
  queue.addEvent(eventFor("/bin/true"), "", "", 0);
  queue.addEvent(std::nullopt, "Blocked", "Velmora", 0);
  queue.addEvent(std::nullopt, "No title", "", 0);
  // Has both an event and a message; only the event is sent.
  queue.addEvent(eventFor("/bin/false"), "shown as the event", "title", 0);
  // Has neither event nor message, so it is refused with the line counted below and adds no call
  // to the seven expected.
  queue.addEvent(std::nullopt, "", "a title alone", 0);
  EXPECT_EQ(log->count("Pending GUI notification attempted without event nor message."), 1u);
  queue.callHelperCallback(eventFor("/tmp/a.pkg"));
  queue.callInstallPackage(eventFor("/tmp/b.pkg"));
  // The overload without a reply still makes the call with a reply on the wire, as the recorded
  // name shows.
  queue.callDisableSafariExtensionsNamed({"One", "Two"});
  EXPECT_EQ(notifier->waitForCalls(7),
            (std::vector<std::string>{
                "postAdvancedMessage: /bin/true",
                "postNotificationWithCustomMessage:withTitle: Blocked|Velmora",
                "postNotificationWithCustomMessage:withTitle: No title|(null)",
                "postAdvancedMessage: /bin/false",
                "helperCallback: /tmp/a.pkg 0",
                "installPackage: /tmp/b.pkg",
                "disableSafariExtensionsNamed:withReply: One,Two",
            }));
  EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST_F(QELNotificationQueueTest, ElevenEntriesWaitAndTheTwelfthIsDropped) {
  connect(endpoint);
  // With flushing held, adds over a live connection pile up instead of leaving at once, which is
  // the only way to reach the limit here.
  queue.holdFlushForTesting(true);
  // Adds m0 to m11: the first eleven wait and m11 is dropped, so m10 is the last one sent.
  for (int i = 0; i < 12; ++i) queue.addEvent(std::nullopt, "m" + std::to_string(i), "", 0);
  EXPECT_EQ(queue.pendingCount(), 11u);
  EXPECT_EQ(log->count("Pending GUI notification count is over 10, dropping."), 1u);
  queue.holdFlushForTesting(false);
  queue.flushQueue();
  const auto calls = notifier->waitForCalls(11);
  ASSERT_EQ(calls.size(), 11u);
  EXPECT_EQ(calls.back(), "postNotificationWithCustomMessage:withTitle: m10|(null)");
  EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST_F(QELNotificationQueueTest, RequestsWithARepliesAnswerExactlyOnce) {
  struct Case {
    const char* name;
    bool connected;
    bool validating;
    std::int64_t expectedStatus;
  };
  // Status 1 is the recording notifier's own answer; 2 is the queue's fallback. A peer that never
  // validates counts as no notifier, so it gets the fallback just as the unconnected queue does.
  for (const Case test : {Case{"unconnected", false, true, 2}, Case{"connected", true, true, 1},
                          Case{"never validated", true, false, 2}}) {
    SCOPED_TRACE(test.name);
    auto recording = std::make_shared<RecordingNotifier>();
    NotifierEndpoint peer(recording);
    qel::QELNotificationQueue fresh;
    if (!test.validating) peer.stopValidating();
    if (test.connected) {
      auto connection = qel::QELXPCConnection::initClient(peer.endpoint());
      connection->setRemoteInterface(qel::QELXPCNotifierInterface::notifierInterface());
      connection->resume();
      fresh.setNotifierConnection(connection);
    }
    std::atomic<int> replies = 0;
    std::atomic<std::int64_t> status = -1;
    fresh.authenticationStatusForConfiguration({}, [&](std::int64_t value) {
      status = value;
      ++replies;
    });
    std::atomic<int> disableReplies = 0;
    // The empty list is answered with false in all three cases, whatever the state of the
    // connection.
    fresh.callDisableSafariExtensionsNamed({}, [&](bool retry) {
      EXPECT_FALSE(retry);
      ++disableReplies;
    });
    // Waits up to two seconds for the first reply, then 50 ms more so that a second, unwanted one
    // would show in the count.
    for (int i = 0; i < 100 && replies == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(status, test.expectedStatus);
    EXPECT_EQ(disableReplies, 1);
  }
  // Two of the three cases log this line: the unconnected one and the one that was never
  // validated.
  EXPECT_EQ(log->count("No notifier connection, can't check authentication status"), 2u);
}

TEST_F(QELNotificationQueueTest, AReplyWhosePeerGoesAwayIsAnsweredOnce) {
  connect(endpoint);
  std::atomic<int> replies = 0;
  // Starts as true, so the false expected at the end can only have come from a reply.
  std::atomic<bool> retry = true;
  // The peer answers, then the connection goes: the reply must not run again.
  queue.callDisableSafariExtensionsNamed({"One"}, [&](bool value) {
    retry = value;
    ++replies;
  });
  notifier->waitForCalls(1);
  // Gives the answer time to arrive before the connection is invalidated; the second wait gives
  // the error handler time to run, where the guard must stop it from replying again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  queue.notifierConnection()->invalidate();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(replies, 1);
  EXPECT_FALSE(retry);
}

}  // namespace
