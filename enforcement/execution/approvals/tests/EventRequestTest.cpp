/*
 * Drives QELEventRequest from creation through pending to approval, denial, failure or
 * cancellation without real time passing. The request gets a timer factory and a scripted web
 * client; a test sets an id and a status, queues an answer and fires a timer by hand, so one tick
 * stands for one interval. The first timer polls while an answer is awaited, and an approval that
 * can be watched adds a second. The records in FakeTimers::made are found by position, so tests
 * that fire timers clear them before making another request.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "enforcement/execution/approvals/QELEventRequest.h"
#include "enforcement/execution/approvals/tests/ApprovalTestSupport.h"
#include "testing/support/TestRoot.h"

namespace {

using approval_tests::ScriptedWebClient;
using qel::QELEventRequest;

// Timers that never fire by themselves: the test fires them, one tick at a time, for as long
// as the request has not cancelled them.
class FakeTimers {
 public:
  struct Made {
    std::chrono::duration<double> interval;
    std::shared_ptr<qel::QELDispatchTimer> timer;
    qel::QELDispatchTimer::Block tick;
  };

  QELEventRequest::TimerFactory factory() {
    // The returned function keeps a pointer to this object, so no request may ask for a timer once
    // the FakeTimers is gone. The timer is built from the tick before the record takes it by move;
    // the other way round it would get a moved-from block.
    return [this](std::chrono::duration<double> interval, qel::QELDispatchTimer::Block tick) {
      auto timer = qel::QELDispatchTimer::create(std::nullopt, interval.count(), 0.25, false,
                                                 context.get_executor(), tick);
      made.push_back({interval, timer, std::move(tick)});
      return timer;
    };
  }
  // Fires the timer (0: polling, 1: active-approval watch); false when it was cancelled.
  bool fire(std::size_t which) {
    if (which >= made.size() || !made[which].timer->isValid()) return false;
    made[which].tick(*made[which].timer);
    return true;
  }
  // The tick that cancels the timer is counted too, since fire() checks validity before it ticks.
  // The limit ends the loop when the request never cancels.
  int fireUntilCancelled(std::size_t which, int limit = 100) {
    int ticks = 0;
    while (ticks < limit && fire(which)) ++ticks;
    return ticks;
  }
  bool running(std::size_t which) const {
    return which < made.size() && made[which].timer->isValid();
  }

  asio::io_context context;  // never run
  std::vector<Made> made;
};

class EventRequestTest : public ::testing::Test {
 protected:
  std::shared_ptr<QELEventRequest> request(qel::QELStoredEvent stored = approval_tests::event()) {
    QELEventRequest::Options options;
    options.client =
        std::make_shared<qel::ApprovalsWebClient>(web, approval_tests::quickSettings());
    options.timers = timers.factory();
    auto made = QELEventRequest::initWithStoredEvent(std::move(stored), options);
    // Added after construction, so changes holds only what happens from here on. The lambda writes
    // into the fixture, which outlives the requests because they are locals of the tests.
    made->addStatusObserver([this](std::int64_t from, std::int64_t to) {
      changes.emplace_back(from, to);
      threads.push_back(std::this_thread::get_id());
    });
    return made;
  }
  static qel::QELStoredEvent signIn(std::int64_t timeoutSeconds) {
    auto stored = approval_tests::event();
    stored.authenticatorConfiguration.emplace();
    stored.authenticatorConfiguration->timeout = timeoutSeconds;
    return stored;
  }

  std::shared_ptr<ScriptedWebClient> web = std::make_shared<ScriptedWebClient>();
  FakeTimers timers;
  std::vector<std::pair<std::int64_t, std::int64_t>> changes;
  std::vector<std::thread::id> threads;
  testing_support::LogCapture log;
};

TEST_F(EventRequestTest, ANewRequestWaitsWithoutPolling) {
  auto made = request();
  ASSERT_EQ(timers.made.size(), 1u);
  EXPECT_EQ(timers.made[0].interval.count(), 15.0);
  // The tick runs but sends nothing: the request has neither an id nor the pending status yet.
  EXPECT_TRUE(timers.fire(0));
  EXPECT_TRUE(web->sent().empty());
  EXPECT_EQ(made->status(), QELEventRequest::created);
  EXPECT_TRUE(log->contains("Current request status '0', event '"));
}

TEST_F(EventRequestTest, UnansweredPollsEndInDenialAfterTheLimit) {
  auto made = request();
  made->setRequestId("APPROVAL-1");
  made->setStatus(QELEventRequest::pending);
  // An answer "pending" counts no time-out.
  web->script({ScriptedWebClient::body(approval_tests::answerJson(0))});
  EXPECT_TRUE(timers.fire(0));
  EXPECT_EQ(made->timeoutsSoFar(), 0);
  EXPECT_EQ(made->status(), QELEventRequest::pending);
  // Ten minutes are 40 ticks of 15 seconds, and denial comes on the tick that passes them, the
  // 41st. The script is empty by now, so each of these polls gets the default time-out; with the
  // pending answer before them that makes 42 requests.
  EXPECT_EQ(timers.fireUntilCancelled(0), 41);
  EXPECT_EQ(made->status(), QELEventRequest::denied);
  EXPECT_EQ(made->timeoutsSoFar(), 41);
  EXPECT_EQ(web->sent().size(), 42u);
  EXPECT_TRUE(log->contains("timer expired after 10 minutes awaiting approval/authentication"));
  // Observers ran on the thread that set the status.
  EXPECT_EQ(changes.back(), (std::pair<std::int64_t, std::int64_t>{1, 3}));
  EXPECT_TRUE(threads.back() == std::this_thread::get_id());
}

TEST_F(EventRequestTest, ASignInIsGivenItsOwnTimeOut) {
  // The expected ticks are the time-out divided by 15, rounded down, plus the one that denies: 120
  // gives 8 + 1 = 9, 14 gives 0 + 1 = 1 and 30 gives 2 + 1 = 3. No request id is set, and these
  // ticks ask no server.
  for (const auto& [seconds, ticks] :
       std::vector<std::pair<std::int64_t, int>>{{120, 9}, {14, 1}, {0, 1}, {30, 3}}) {
    timers.made.clear();
    auto made = request(signIn(seconds));
    made->setStatus(QELEventRequest::pending);
    EXPECT_EQ(timers.fireUntilCancelled(0), ticks) << seconds;
    EXPECT_EQ(made->status(), QELEventRequest::denied) << seconds;
  }
  EXPECT_TRUE(web->sent().empty());
  EXPECT_TRUE(log->contains("pending MFA response"));
}

TEST_F(EventRequestTest, AnswersTurnIntoStatuses) {
  // A denial is final and cancels the timer. An answer without a status or a network error marks
  // the request failed but leaves the timer running. In each case the answer is kept as the most
  // recent response.
  for (const auto& [reply, status, polling] :
       std::vector<std::tuple<ScriptedWebClient::Response, std::int64_t, bool>>{
           {ScriptedWebClient::body(approval_tests::answerJson(3)), QELEventRequest::denied, false},
           {ScriptedWebClient::body(approval_tests::answerJson(4)), QELEventRequest::denied, false},
           {ScriptedWebClient::body("{}"), QELEventRequest::failed, true},
           {ScriptedWebClient::failed(-1004, "refused"), QELEventRequest::failed, true},
       }) {
    timers.made.clear();
    auto made = request();
    made->setRequestId("APPROVAL-1");
    made->setStatus(QELEventRequest::pending);
    web->script({reply});
    timers.fire(0);
    EXPECT_EQ(made->status(), status);
    EXPECT_EQ(timers.running(0), polling);
    EXPECT_TRUE(made->mostRecentResponse());
  }
  // An offline answer with a request code changes nothing.
  auto made = request();
  made->setStatus(QELEventRequest::offlineAwaitingResponse);
  qel::ApprovalRequestResponse offline(
      qel::ApprovalsWebClient::createOfflineApprovalServerResponse(approval_tests::event(), "C0DE"),
      std::nullopt);
  ASSERT_EQ(offline.approvalStatus(), qel::ApprovalRequestResponse::kOfflinePinPresent);
  // Clearing first limits the check below to what this one answer logs.
  log->clear();
  made->processApprovalStatus(offline);
  EXPECT_EQ(made->status(), QELEventRequest::offlineAwaitingResponse);
  EXPECT_FALSE(log->contains("Unexpected response"));
}

TEST_F(EventRequestTest, AnApprovalIsWatchedUntilItEnds) {
  const auto future = "2099-01-01T00:00:00Z";
  const auto past = "2001-01-01T00:00:00Z";
  struct Case {
    std::string name;
    std::string firstWatch;  // the watch's first answer
    bool stops;
  };
  // Each case starts from an approval valid until 2099, and only the first answer to the watch
  // differs. A missing expiry, one in the past or a status 4 ends the watch; a status 2 with its
  // expiry still ahead keeps it running.
  for (const auto& test : std::vector<Case>{
           {"one-time", approval_tests::answerJson(2), true},
           {"expired", approval_tests::answerJson(2, "APPROVAL-1", past), true},
           {"revoked", approval_tests::answerJson(4, "APPROVAL-1", future), true},
           {"still valid", approval_tests::answerJson(2, "APPROVAL-1", future), false},
       }) {
    timers.made.clear();
    auto made = request();
    made->setRequestId("APPROVAL-1");
    made->setStatus(QELEventRequest::pending);
    web->script({ScriptedWebClient::body(approval_tests::answerJson(2, "APPROVAL-1", future))});
    timers.fire(0);
    EXPECT_EQ(made->status(), QELEventRequest::approved) << test.name;
    EXPECT_FALSE(timers.running(0)) << test.name;
    ASSERT_EQ(timers.made.size(), 2u) << test.name;
    EXPECT_EQ(timers.made[1].interval.count(), 60.0);
    EXPECT_TRUE(made->expiryTime()) << test.name;

    web->script({ScriptedWebClient::body(test.firstWatch)});
    timers.fire(1);
    EXPECT_EQ(timers.running(1), !test.stops) << test.name;
    // The watch never changes the status.
    EXPECT_EQ(made->status(), QELEventRequest::approved) << test.name;
    // An unanswered check says nothing and the watch goes on.
    if (!test.stops) {
      web->script({ScriptedWebClient::timedOut()});
      timers.fire(1);
      EXPECT_TRUE(timers.running(1));
    }
  }
  // Without an approval type there is nothing to watch.
  timers.made.clear();
  auto stored = approval_tests::event();
  stored.approvalTypeId.reset();
  auto made = request(stored);
  made->setRequestId("APPROVAL-1");
  made->setStatus(QELEventRequest::pending);
  web->script({ScriptedWebClient::body(approval_tests::answerJson(2))});
  timers.fire(0);
  EXPECT_EQ(made->status(), QELEventRequest::approved);
  EXPECT_EQ(timers.made.size(), 1u);
}

TEST_F(EventRequestTest, AnOwnersCancellationStopsPollingAndReleasingStopsBoth) {
  auto made = request();
  made->setRequestId("APPROVAL-1");
  made->setStatus(QELEventRequest::pending);
  web->setDefault(ScriptedWebClient::body(approval_tests::answerJson(0)));
  timers.fire(0);
  made->setStatus(QELEventRequest::cancelled);
  const auto polls = web->sent().size();
  // The cancelled status leaves the timer valid until its next tick, which cancels it without
  // sending a poll.
  EXPECT_TRUE(timers.fire(0));
  EXPECT_FALSE(timers.running(0));
  EXPECT_EQ(web->sent().size(), polls);

  // The timers hold their request weakly: releasing it cancels them.
  timers.made.clear();
  made = request();
  std::weak_ptr<QELEventRequest> weak = made;
  made.reset();
  // The local pointer held the only strong reference. Had the tick held another, the record in
  // timers would keep the request alive.
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(timers.running(0));
}

}  // namespace
