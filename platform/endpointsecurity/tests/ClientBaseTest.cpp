/*
 * Checks through ScriptedClient how the base client answers events: from its cache, at deadlines,
 * for muted processes and when answers compete. Most tests use a Fixture whose handler only
 * collects messages, so the test itself decides when and how to answer, and moves a fake clock by
 * hand to reach deadlines. Results are read from the recorded answers, the delivered messages and
 * the statistics. The last test runs on the real clock, with a second thread answering while
 * deadlines pass.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include "platform/endpointsecurity/scripted/ScriptedClient.h"

namespace platform::es {
namespace {

using namespace std::chrono_literals;

// AuthUnlink is left out on purpose of the tests: AnswersOfTheWrongKindAreRefused relies on it
// being unsubscribed.
constexpr EventType kAll[] = {EventType::AuthExec, EventType::AuthOpen, EventType::NotifyExit};

// The client is declared last, so it is destroyed first, while the clock and the list its handler
// writes to still exist. The handler holds this, so a Fixture must stay where it was built.
struct Fixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::vector<MessageRef> delivered;
  ScriptedClient client{[this](Client&, const MessageRef& m) { delivered.push_back(m); },
                        ClientOptions{10s, 16}, clock};
  Fixture() { client.subscribe(kAll); }

  // Device and inode are fixed, so changeTime alone makes another version of the file; a different
  // pid does not.
  MessageRef exec(pid_t pid, std::string path, std::int64_t changeTime = 1) {
    ExecEvent event;
    event.target.pid = pid;
    event.target.executable.path = std::move(path);
    event.target.executable.device = 8;
    event.target.executable.inode = 99;
    event.target.executable.changeSeconds = changeTime;
    return client.deliver(EventType::AuthExec, ProcessRecord{pid, 1, 0, 0, {}}, event);
  }
};

TEST(ClientBaseTest, CachedAnswersHoldForOneFileVersionUntilCleared) {
  Fixture f;
  const auto first = f.exec(10, "/bin/a");
  EXPECT_EQ(f.client.respondAuthResult(first, AuthResult::Deny, true), RespondResult::Success);
  // The second answer is refused although it differs from the first, and it leaves no record.
  EXPECT_EQ(f.client.respondAuthResult(first, AuthResult::Allow, false),
            RespondResult::DuplicateResponse);

  // Same device, inode and change time: answered by the client, never delivered.
  f.exec(11, "/bin/a");
  // A changed file (new change time) asks again.
  f.exec(12, "/bin/a", 2);
  // Pids 10 and 12 reached the handler; 11 was answered from the cache.
  ASSERT_EQ(f.delivered.size(), 2u);
  auto answers = f.client.answers();
  // The denial of pid 10 and the cached one of pid 11. Pid 12 is still unanswered.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].answer.source, AnswerSource::Cache);
  EXPECT_FALSE(answers[1].answer.allow);
  // The original denial asked to be cached, but the answer repeated from the cache does not ask
  // again.
  EXPECT_FALSE(answers[1].answer.cache);

  EXPECT_TRUE(f.client.clearCache());
  EXPECT_EQ(f.client.cacheClears(), 1u);
  // The same file version as pid 10's, which the cache would have answered before the clear. It is
  // delivered instead, so the count of cached answers stays at 1.
  f.exec(13, "/bin/a");
  EXPECT_EQ(f.delivered.size(), 3u);
  EXPECT_EQ(f.client.statistics().answeredFromCache, 1u);
}

// The first launch arrives at 0 s and is due at 10 s; the second arrives at 5 s, is due at 15 s
// and is denied at once.
TEST(ClientBaseTest, AnUnansweredAuthorizationIsAllowedAtItsDeadlineOnce) {
  Fixture f;
  const auto late = f.exec(20, "/bin/late");
  f.clock->advance(5s);
  const auto answeredInTime = f.exec(21, "/bin/b");
  f.client.respondAuthResult(answeredInTime, AuthResult::Deny, false);
  f.clock->advance(5s);  // the first message's deadline
  auto answers = f.client.answers();
  // Records follow the order of answering, not of arrival: the denial given at 5 s comes first,
  // the deadline's answer at 10 s second.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].sequence, late->sequence());
  EXPECT_EQ(answers[1].answer.source, AnswerSource::Deadline);
  EXPECT_TRUE(answers[1].answer.allow);
  EXPECT_EQ(f.client.respondAuthResult(late, AuthResult::Deny, false),
            RespondResult::DuplicateResponse);
  // Moves on to 30 s, past the second launch's deadline at 15 s, which must add nothing as it was
  // answered in time.
  f.clock->advance(20s);
  EXPECT_EQ(f.client.answers().size(), 2u);
  EXPECT_EQ(f.client.statistics().answeredAtDeadline, 1u);
}

TEST(ClientBaseTest, AnswersOfTheWrongKindAreRefused) {
  Fixture f;
  const auto exit =
      f.client.deliver(EventType::NotifyExit, ProcessRecord{30, 1, 0, 0, {}}, ExitEvent{0});
  EXPECT_EQ(f.client.respondAuthResult(exit, AuthResult::Allow, false),
            RespondResult::NotAnswerable);
  const auto open = f.client.deliver(EventType::AuthOpen, ProcessRecord{31, 1, 0, 0, {}},
                                     OpenEvent{{"/etc/x"}, 0});
  EXPECT_EQ(f.client.respondAuthResult(open, AuthResult::Allow, false),
            RespondResult::NotAnswerable);
  // The refused verdict above did not use up the message: an open takes a flags answer, and that
  // one is still accepted.
  EXPECT_EQ(f.client.respondFlagsResult(open, kAllOpenFlags, false), RespondResult::Success);
  // An event type nobody subscribed to never arrives.
  EXPECT_FALSE(f.client.deliver(EventType::AuthUnlink, ProcessRecord{}, UnlinkEvent{}));
}

TEST(ClientBaseTest, TheAgentsOwnEventsAreAllowedUncachedAndExitsStillDelivered) {
  Fixture f;
  const EventType exits[] = {EventType::NotifyExit};
  f.client.muteAgentProcesses(exits);
  f.client.setAgentProcess(40);
  f.exec(40, "/bin/tool");
  f.client.deliver(EventType::NotifyExit, ProcessRecord{40, 1, 0, 0, {}}, ExitEvent{0});
  // Only the exit reaches the handler. The launch is answered by the client, and the exit takes no
  // answer, so one record is expected below.
  ASSERT_EQ(f.delivered.size(), 1u);
  EXPECT_EQ(f.delivered[0]->eventType(), EventType::NotifyExit);
  const auto answers = f.client.answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].answer.source, AnswerSource::Muted);
  EXPECT_FALSE(answers[0].answer.cache);
}

TEST(ClientBaseTest, ScriptsDeliverEventsAndNameTheirBadLine) {
  Fixture f;
  std::istringstream script(
      "# a launch and an exit\n"
      R"({"type": "AUTH_EXEC", "pid": 7, "ppid": 3, "path": "/usr/bin/true", "arguments": ["true", "-x"]})"
      "\n\n"
      R"({"type": "NOTIFY_EXIT", "pid": 7, "status": 1})"
      "\n");
  // The comment and the blank line are skipped without being counted.
  ASSERT_EQ(f.client.deliverScript(script), 2u);
  ASSERT_EQ(f.delivered.size(), 2u);
  const auto* exec = f.delivered[0]->get<ExecEvent>();
  ASSERT_TRUE(exec);
  EXPECT_EQ(exec->target.ppid, 3);
  EXPECT_EQ(exec->target.executable.path, "/usr/bin/true");
  EXPECT_EQ(exec->arguments, (std::vector<std::string>{"true", "-x"}));

  // The first line is valid, since missing keys take their defaults, so the error must name the
  // second.
  std::istringstream bad("{\"type\": \"AUTH_EXEC\"}\n{\"type\": \"NO_SUCH\"}\n");
  const auto result = f.client.deliverScript(bad);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("line 2"), std::string::npos);
  // A parse failure comes back as an error result; no exception leaves deliverScript.
  std::istringstream garbage("{not json\n");
  EXPECT_FALSE(f.client.deliverScript(garbage));
}

// With a deadline of 1 ms, many messages fall due while the other thread is denying them, so both
// sides compete for the same messages.
TEST(ClientBaseTest, ConcurrentAnswersAndDeadlinesAnswerEachMessageOnce) {
  auto clock = std::make_shared<SteadyClock>();
  std::vector<MessageRef> delivered;
  std::mutex mutex;
  ScriptedClient client(
      [&](Client&, const MessageRef& m) {
        std::lock_guard lock(mutex);
        delivered.push_back(m);
      },
      ClientOptions{1ms, 16}, clock);
  client.subscribe(kAll);
  for (pid_t pid = 100; pid < 300; ++pid) {
    ExecEvent event;
    event.target.pid = pid;
    client.deliver(EventType::AuthExec, ProcessRecord{pid, 1, 0, 0, {}}, event);
  }
  std::thread answering([&] {
    // All deliveries are finished before this thread starts, so the list no longer grows while it
    // is held here.
    std::lock_guard lock(mutex);
    for (const auto& message : delivered)
      client.respondAuthResult(message, AuthResult::Deny, false);
  });
  answering.join();
  // A deadline answer claimed before the respond call may still be recording.
  for (int wait = 0; wait < 200 && client.answers().size() < 200; ++wait)
    std::this_thread::sleep_for(5ms);
  // Pids 100 to 299 make 200 messages: a lost answer would leave fewer records, a doubled one
  // more.
  EXPECT_EQ(client.answers().size(), 200u);
}

}  // namespace
}  // namespace platform::es
