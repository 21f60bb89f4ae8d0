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

// Spins until stopped: alone it is 100 % of one CPU, and on a machine loaded several times over its
// cores it still gets well above the 20 % limit, where a thread asking for only 30 % would not.
void spin(const std::atomic<bool>& stop) {
  while (!stop) {
  }
}

TEST_F(QELWatchdogTest, ASpinningThreadIsReportedEachCycle) {
  std::atomic<bool> stop = false;
  std::thread burner(spin, std::cref(stop));
  qel::QELWatchdog watchdog({std::chrono::seconds(1)});
  watchdog.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  watchdog.stop();
  stop = true;
  burner.join();
  // Four looks (at 0, 1, 2 and 3 s): at most one warning each, and the burner is seen in most
  // of them even on a loaded machine.
  EXPECT_LE(qel::watchdogCPUEvents, 4u);
  EXPECT_GE(qel::watchdogCPUEvents, 2u);
}

}  // namespace
