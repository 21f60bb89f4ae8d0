#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/security/CredentialCheckLimiter.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestRoot.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Limiter = zv::CredentialCheckLimiter;
using Outcome = zv::CredentialCheck::Outcome;

constexpr auto kDelay = 600ms;

// "right" is every user's password; each check is counted, and how many of alice's run at once
// (another asker names another user).
class CredentialCheckLimiterTest : public ::testing::Test {
 protected:
  Limiter::Options options(std::size_t waiting = 32) const {
    return {.refusalDelay = kDelay, .threads = 4, .waitingPerAsker = waiting};
  }
  std::shared_ptr<zv::CredentialCheck> check() {
    return std::make_shared<zv::ScriptedCredentialCheck>(
        [this](const std::string& user, const std::string& password) {
          ++checked;
          if (user == "alice") {
            const int now = ++running;
            int seen = widest;
            while (now > seen && !widest.compare_exchange_weak(seen, now)) {
            }
            --running;
          }
          return password == "right" ? Outcome::granted : Outcome::refused;
        });
  }
  // When each answer came, from now.
  struct Timed {
    std::future<std::pair<Outcome, Clock::duration>> answer;
  };
  Timed ask(Limiter& limiter, uid_t asker, const std::string& password,
            const std::string& user = "alice") {
    auto promise = std::make_shared<std::promise<std::pair<Outcome, Clock::duration>>>();
    Timed timed{promise->get_future()};
    limiter.check(asker, user, password, [promise, start = started](Outcome outcome) {
      promise->set_value({outcome, Clock::now() - start});
    });
    return timed;
  }

  std::atomic<int> running = 0;
  std::atomic<int> widest = 0;
  std::atomic<int> checked = 0;
  Clock::time_point started = Clock::now();
};

// One asker's guesses, however many at once, are checked one after the other, each refusal
// answered after the delay and the next checked only then; a right password is answered at
// once.
TEST_F(CredentialCheckLimiterTest, OneAskersChecksWaitForEachRefusalsDelay) {
  Limiter limiter(check(), "com.velmora.test", options());
  std::vector<Timed> guesses;
  for (int i = 0; i < 3; ++i) guesses.push_back(ask(limiter, 1001, "wrong"));
  auto right = ask(limiter, 1001, "right");
  for (std::size_t i = 0; i < guesses.size(); ++i) {
    const auto [outcome, after] = guesses[i].answer.get();
    EXPECT_EQ(outcome, Outcome::refused);
    EXPECT_GE(after, kDelay * static_cast<int>(i + 1)) << "guess " << i;
  }
  const auto [outcome, after] = right.answer.get();
  EXPECT_EQ(outcome, Outcome::granted);
  EXPECT_GE(after, 3 * kDelay) << "it waited for the refusals before it";
  EXPECT_EQ(widest, 1);
}

// The delays of one asker hold nobody else up, not even with more askers failing than the
// limiter has threads.
TEST_F(CredentialCheckLimiterTest, AnotherAskerWaitsForNoRefusal) {
  Limiter limiter(check(), "com.velmora.test", options());
  std::vector<Timed> failing;
  for (uid_t asker = 2001; asker <= 2008; ++asker)
    for (int i = 0; i < 2; ++i) failing.push_back(ask(limiter, asker, "wrong"));
  const auto deadline = Clock::now() + 30s;
  while (checked < 8 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(checked, 8) << "every asker's first guess is checked at once";
  const auto asked = Clock::now() - started;
  const auto [outcome, after] = ask(limiter, 3001, "right").answer.get();
  EXPECT_EQ(outcome, Outcome::granted);
  EXPECT_LT(after - asked, kDelay / 2);
  for (auto& guess : failing) EXPECT_EQ(guess.answer.get().first, Outcome::refused);
}

// A condition on the account is asked only after the password passed, and its failure is a
// refusal with the delay.
TEST_F(CredentialCheckLimiterTest, AnAccountConditionRefusesAfterTheDelay) {
  Limiter limiter(check(), "com.velmora.test", options());
  std::atomic<int> asked = 0;
  const auto notAdministrator = [&](const std::string&) {
    ++asked;
    return false;
  };
  const auto start = Clock::now();
  EXPECT_EQ(limiter.checkAndWait(4001, "alice", "wrong", notAdministrator), Outcome::refused);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(limiter.checkAndWait(4001, "alice", "right", notAdministrator), Outcome::refused);
  EXPECT_EQ(asked, 1);
  EXPECT_GE(Clock::now() - start, 2 * kDelay);
}

// A flood of one asker is refused beyond what may wait, unchecked and at once.
TEST_F(CredentialCheckLimiterTest, ChecksBeyondWhatMayWaitAreRefusedUnchecked) {
  Limiter limiter(check(), "com.velmora.test", options(2));
  std::vector<Timed> guesses;
  for (int i = 0; i < 6; ++i) guesses.push_back(ask(limiter, 5001, "wrong"));
  int refusedAtOnce = 0;
  for (auto& guess : guesses) {
    const auto [outcome, after] = guess.answer.get();
    EXPECT_EQ(outcome, Outcome::refused);
    if (after < kDelay) ++refusedAtOnce;
  }
  EXPECT_GE(refusedAtOnce, 3);
  EXPECT_LE(checked, 3);
}

// Two programs that check, sharing their turns: one asker guessing at both at once gets one
// refused guess per delay from the two together, their checks never overlapping, while another
// asker's right password waits for none of it.
TEST_F(CredentialCheckLimiterTest, ProgramsSharingTheirTurnsGiveAnAskerOneRefusalPerDelay) {
  testing_support::TempDir folder;
  auto shared = options();
  shared.sharedTurns = folder / "turns";
  Limiter core(check(), "com.velmora.test", shared);
  Limiter host(check(), "com.velmora.test", shared);
  std::vector<Timed> guesses;
  for (int i = 0; i < 3; ++i) {
    guesses.push_back(ask(core, 6001, "wrong"));
    guesses.push_back(ask(host, 6001, "wrong"));
  }
  // Its check may run beside one of the first asker's: only theirs must not overlap.
  auto other = ask(host, 6002, "right", "bob");
  const auto [otherOutcome, otherAfter] = other.answer.get();
  EXPECT_EQ(otherOutcome, Outcome::granted);
  std::vector<Clock::duration> answered;
  for (auto& guess : guesses) {
    const auto [outcome, after] = guess.answer.get();
    EXPECT_EQ(outcome, Outcome::refused);
    answered.push_back(after);
  }
  std::sort(answered.begin(), answered.end());
  EXPECT_LT(otherAfter, answered.front()) << "the other asker waited for a refusal";
  for (std::size_t i = 0; i < answered.size(); ++i)
    EXPECT_GE(answered[i], kDelay * static_cast<int>(i + 1)) << "refusal " << i;
  EXPECT_EQ(widest, 1);
  // Only the checking programs' user can reach the records.
  struct stat info {};
  ASSERT_EQ(::stat(shared.sharedTurns.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// A folder of turns that others may reach could let them hold an asker's turn: the check is
// refused, after the delay, and said.
TEST_F(CredentialCheckLimiterTest, TurnsInAFolderOthersMayReachRefuseTheCheck) {
  testing_support::TempDir folder;
  testing_support::LogCapture log;
  auto shared = options();
  shared.sharedTurns = folder / "turns";
  std::filesystem::create_directories(shared.sharedTurns);
  ::chmod(shared.sharedTurns.c_str(), 0777);
  Limiter limiter(check(), "com.velmora.test", shared);
  const auto start = Clock::now();
  EXPECT_EQ(limiter.checkAndWait(7001, "alice", "right"), Outcome::refused);
  EXPECT_GE(Clock::now() - start, kDelay);
  EXPECT_EQ(checked, 0);
  EXPECT_TRUE(log->contains("A credential check of uid 7001 is refused: the folder "));
}

}  // namespace
