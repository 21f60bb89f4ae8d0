#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "extension/endpointsecurity/FallbackSchedule.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using platform::es::ActionType;
using platform::es::EventType;
using platform::es::FakeClock;
using platform::es::Message;
using platform::es::MessageRef;

MessageRef launchOf(pid_t pid) {
  return std::make_shared<Message>(EventType::AuthExec, ActionType::Auth,
                                   platform::es::ProcessRecord{pid, 1, 0, 0, {}}, std::monostate{});
}

struct Harness {
  FakeClock clock;
  std::vector<pid_t> due;
  std::shared_ptr<FallbackSchedule> schedule =
      FallbackSchedule::create(clock, [this](std::weak_ptr<Message> message, auto handled) {
        if (const auto held = message.lock()) due.push_back(held->process().pid);
        EXPECT_TRUE(handled);
      });
  void add(std::chrono::seconds after, const MessageRef& message) {
    schedule->add(clock.now() + after, message, std::make_shared<std::atomic<bool>>(false));
  }
};

// Launches answered before their time (their messages gone) are dropped without a clock task
// of their own; those still waiting are handed over at their time, in order, and no sooner.
TEST(FallbackScheduleTest, OnlyWaitingLaunchesAreHandedOverAtTheirTimeWithOneClockTask) {
  Harness h;
  std::vector<MessageRef> kept;
  for (pid_t pid = 100; pid < 200; ++pid) {
    auto message = launchOf(pid);
    h.add(10s, message);
    if (pid >= 150 && pid % 25 == 0) kept.push_back(message);  // 150 and 175 still waiting
  }
  EXPECT_EQ(h.clock.pendingTasks(), 1u) << "one clock task, not one per launch";
  // Those answered before the first one still waiting are let go of at once.
  EXPECT_EQ(h.schedule->pending(), 50u);
  h.clock.advance(9s);
  EXPECT_TRUE(h.due.empty()) << "handed over before its time";
  h.clock.advance(1s);
  EXPECT_EQ(h.due, (std::vector<pid_t>{150, 175}));
  EXPECT_EQ(h.schedule->pending(), 0u);
  EXPECT_EQ(h.clock.pendingTasks(), 0u) << "nothing left to wake the clock for";
}

// Times given out of order, and launches added after the task ran: each waiting launch is
// handed over exactly once, at its own time.
TEST(FallbackScheduleTest, EveryWaitingLaunchIsHandedOverOnceWhateverTheOrderOfTimes) {
  Harness h;
  const auto late = launchOf(1), early = launchOf(2), later = launchOf(3);
  h.add(20s, late);
  h.add(5s, early);  // earlier than the armed task
  h.clock.advance(5s);
  EXPECT_EQ(h.due, (std::vector<pid_t>{2}));
  h.add(30s, later);  // at 35 s
  h.clock.advance(15s);
  EXPECT_EQ(h.due, (std::vector<pid_t>{2, 1}));
  h.clock.advance(15s);
  EXPECT_EQ(h.due, (std::vector<pid_t>{2, 1, 3}));
  h.clock.advance(60s);
  EXPECT_EQ(h.due, (std::vector<pid_t>{2, 1, 3}));
  EXPECT_EQ(h.clock.pendingTasks(), 0u);
}

}  // namespace
}  // namespace qel
