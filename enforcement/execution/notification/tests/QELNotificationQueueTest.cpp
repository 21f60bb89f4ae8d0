#include <gtest/gtest.h>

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

class QELNotificationQueueTest : public ::testing::Test {
 protected:
  // Connects the queue to the notifier as the control service does.
  void connect(NotifierEndpoint& endpoint) {
    auto connection = qel::QELXPCConnection::initClient(endpoint.endpoint());
    ASSERT_TRUE(connection);
    connection->setRemoteInterface(qel::QELXPCNotifierInterface::notifierInterface());
    connection->resume();
    queue.setNotifierConnection(connection);
  }

  testing_support::LogCapture log;
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  NotifierEndpoint endpoint{notifier};
  qel::QELNotificationQueue queue;
};

TEST_F(QELNotificationQueueTest, AddsWithoutANotifierAreLostAndConnectingSendsNothing) {
  queue.addEvent(eventFor("/bin/true"), "", "", 0);
  queue.addEvent(std::nullopt, "message", "title", 0);
  EXPECT_EQ(log->count("No notifier connection, won't add event"), 2u);
  EXPECT_EQ(queue.pendingCount(), 0u);
  connect(endpoint);
  queue.showNotificationForMovingMultipleApps();  // a marker: it comes after anything sent
  EXPECT_EQ(notifier->waitForCalls(1),
            std::vector<std::string>{"showNotificationForMovingMultipleApps"});
}

TEST_F(QELNotificationQueueTest, EachKindOfEntryIsSentAsItsCallAtOnce) {
  connect(endpoint);
  queue.addEvent(eventFor("/bin/true"), "", "", 0);
  queue.addEvent(std::nullopt, "Blocked", "Velmora", 0);
  queue.addEvent(std::nullopt, "No title", "", 0);
  queue.addEvent(eventFor("/bin/false"), "shown as the event", "title", 0);
  queue.addEvent(std::nullopt, "", "a title alone", 0);
  EXPECT_EQ(log->count("Pending GUI notification attempted without event nor message."), 1u);
  queue.callHelperCallback(eventFor("/tmp/a.pkg"));
  queue.callInstallPackage(eventFor("/tmp/b.pkg"));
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
  queue.holdFlushForTesting(true);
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
    fresh.callDisableSafariExtensionsNamed({}, [&](bool retry) {
      EXPECT_FALSE(retry);
      ++disableReplies;
    });
    for (int i = 0; i < 100 && replies == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(status, test.expectedStatus);
    EXPECT_EQ(disableReplies, 1);
  }
  EXPECT_EQ(log->count("No notifier connection, can't check authentication status"), 2u);
}

TEST_F(QELNotificationQueueTest, AReplyWhosePeerGoesAwayIsAnsweredOnce) {
  connect(endpoint);
  std::atomic<int> replies = 0;
  std::atomic<bool> retry = true;
  // The peer answers, then the connection goes: the reply must not run again.
  queue.callDisableSafariExtensionsNamed({"One"}, [&](bool value) {
    retry = value;
    ++replies;
  });
  notifier->waitForCalls(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  queue.notifierConnection()->invalidate();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(replies, 1);
  EXPECT_FALSE(retry);
}

}  // namespace
