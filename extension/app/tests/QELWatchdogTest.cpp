#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "enforcement/policy/log/LogMessage.h"
#include "extension/app/QELWatchdog.h"
#include "testing/support/TestRoot.h"

namespace {

using Usage = qel::QELWatchdog::Usage;

class QELWatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qel::configureLogMessageForTesting({"qeld"});
    qel::watchdogCPUEvents = 0;
    qel::watchdogRAMEvents = 0;
    qel::watchdogCPUPeak = 0;
    qel::watchdogRAMPeak = 0;
  }
  testing_support::LogCapture log;
};

TEST_F(QELWatchdogTest, WarnsOfCpuAboveAFifthOfTheIntervalAndOfGrowingMemoryAboveTheLimit) {
  qel::QELWatchdog watchdog({std::chrono::seconds(30)}, [] { return std::nullopt; });
  struct Step {
    Usage usage;
    std::uint64_t cpuEvents;
    std::uint64_t ramEvents;
  };
  const Step steps[] = {
      {{7, 100}, 1, 0},   // 7 s of 30 (23 %): a warning
      {{14, 300}, 2, 1},  // 23 % again; memory past 250 MB and grown
      {{20, 300}, 2, 1},  // 6 s is 20 %, not above; memory stays: no second warning
      {{27, 310}, 3, 2},  // grown again
      {{27, 290}, 3, 2},  // shrunk, still above the limit: nothing
      {{27, 240}, 3, 2},
  };
  for (const auto& step : steps) {
    watchdog.check(step.usage);
    EXPECT_EQ(qel::watchdogCPUEvents, step.cpuEvents) << step.usage.cpuSeconds;
    EXPECT_EQ(qel::watchdogRAMEvents, step.ramEvents) << step.usage.residentMB;
  }
  EXPECT_EQ(log->count("Watchdog: potentially high CPU use, ~23.33% over last 30 seconds."), 3u);
  EXPECT_EQ(log->count("Watchdog: potentially high RAM use, RSS is 300.00MB."), 1u);
  EXPECT_NEAR(qel::watchdogCPUPeak, 23.33, 0.01);
  EXPECT_EQ(qel::watchdogRAMPeak, 310);
}

TEST_F(QELWatchdogTest, PercentageDividesByTheConfiguredInterval) {
  qel::QELWatchdog watchdog({std::chrono::seconds(1)}, [] { return std::nullopt; });
  watchdog.check({0.25, 10});
  EXPECT_EQ(qel::watchdogCPUEvents, 1u);
  EXPECT_TRUE(log->contains("~25.00% over last 1 seconds."));
}

// The watchdog's own thread looks once per interval until it is stopped. Its sampler adds a
// whole second of CPU at every look, far above a fifth of the interval, so each look warns:
// however late a loaded machine runs the thread, the warnings count its looks.
TEST_F(QELWatchdogTest, ItsThreadLooksOncePerIntervalUntilStopped) {
  std::atomic<int> looks = 0;
  qel::QELWatchdog watchdog({std::chrono::milliseconds(20)}, [&] {
    return Usage{1.0 * ++looks, 10};
  });
  watchdog.start();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (qel::watchdogCPUEvents < 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  watchdog.stop();
  EXPECT_GE(qel::watchdogCPUEvents, 3u);
  EXPECT_EQ(qel::watchdogCPUEvents, static_cast<std::uint64_t>(looks.load()));
}

// The process's own usage comes from /proc: its resident size, and CPU time that grows while
// it works.
TEST_F(QELWatchdogTest, OwnUsageIsReadFromProc) {
  const auto before = qel::QELWatchdog::ownUsage();
  ASSERT_TRUE(before);
  EXPECT_GT(before->residentMB, 0);
  std::optional<Usage> after;
  volatile std::uint64_t sink = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    for (int i = 0; i < 1'000'000; ++i) sink = sink + static_cast<std::uint64_t>(i);
    after = qel::QELWatchdog::ownUsage();
  } while (after && after->cpuSeconds <= before->cpuSeconds &&
           std::chrono::steady_clock::now() < until);
  ASSERT_TRUE(after);
  EXPECT_GT(after->cpuSeconds, before->cpuSeconds);
}

}  // namespace
