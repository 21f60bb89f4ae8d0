#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/io_context.hpp>
#include <functional>
#include <thread>

#include "base/config/names/MachServiceName.h"
#include "base/config/xpc/XPCService.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/log/LogSystem.h"
#include "testing/support/TestRoot.h"
#include "zvcored/core/EventProcessorManager.h"
#include "zvcored/core/tests/FakeEventProcessor.h"

using namespace zv;
using namespace std::chrono_literals;

namespace {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class EventProcessorManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing_support::whyCallerCheckCannotRun()) GTEST_SKIP() << *why;
    // The fake service lets in this test program, which is also the manager's process.
    writeRootOwnedFile(platform::CodeRequirement::kTrustedProgramsFile,
                       std::filesystem::read_symlink("/proc/self/exe").string() + "\n");
    writeRootOwnedFile("/etc/velmora/timing.json", R"({"eventProcessingInterval": 0.25})");
    platform::LogSystem::setMinimumLevel("com.velmora.zv.core", platform::LogLevel::Debug);
    loop = std::thread([this] { context.run(); });
  }
  void TearDown() override {
    if (IsSkipped()) return;
    work.reset();
    context.stop();
    loop.join();
  }

  void writeRootOwnedFile(std::string_view logical, const std::string& text) {
    const auto file = root / logical;
    testing_support::writeFile(file, text);
    ::chmod(file.c_str(), 0644);
  }

  std::unique_ptr<XPCService> serve(std::shared_ptr<FakeEventProcessor> fake) {
    auto service = std::make_unique<XPCService>(
        MachServiceName::eventProcessor(),
        std::static_pointer_cast<EventProcessorXPCProtocol>(std::move(fake)), defaultRequirement());
    EXPECT_TRUE(service->start());
    return service;
  }

  testing_support::TestRoot root;
  testing_support::LogCapture log;
  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      context.get_executor()};
  std::thread loop;
};

}  // namespace

TEST_F(EventProcessorManagerTest, CallsTheEventProcessorOncePerIntervalFromOneIntervalAfterStart) {
  auto fake = std::make_shared<FakeEventProcessor>(true);
  const auto service = serve(fake);
  auto manager = EventProcessorManager::make(context.get_executor());
  const auto started = FakeEventProcessor::Clock::now();
  manager->start();
  std::this_thread::sleep_for(1150ms);

  const auto calls = fake->calls();
  // Ticks at 0.25, 0.5, 0.75 and 1 s; a call reaches the service some time after its tick,
  // so the last may still be on its way. None comes before the first interval has passed.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_LE(calls.size(), 5u);
  EXPECT_GE(calls.front() - started, 240ms);
  EXPECT_GE(log->count("Attempting to process events in the events database."), calls.size());
  EXPECT_TRUE(log->contains("At least one event was processed"));
}

TEST_F(EventProcessorManagerTest, ANegativeAnswerIsOnlyNoted) {
  auto fake = std::make_shared<FakeEventProcessor>(false);
  const auto service = serve(fake);
  auto manager = EventProcessorManager::make(context.get_executor());
  manager->start();
  EXPECT_TRUE(waitUntil([&] { return log->contains("No events were processed"); }));
  EXPECT_FALSE(fake->calls().empty());
  EXPECT_FALSE(log->contains("At least one event was processed"));
}

TEST_F(EventProcessorManagerTest, AnUnreachableServiceGivesOneErrorLinePerInterval) {
  auto manager = EventProcessorManager::make(context.get_executor());
  manager->start();
  std::this_thread::sleep_for(900ms);
  size_t errors = 0;
  for (const auto& line : log->lines())
    if (line.category == "eventprocessor" && line.level == platform::LogLevel::Error) ++errors;
  const size_t attempts = log->count("Attempting to process events in the events database.");
  EXPECT_GE(errors, 2u);
  EXPECT_LE(attempts, 4u);
  EXPECT_LE(attempts - errors, 1u) << "each attempt fails with one error line";
}

TEST_F(EventProcessorManagerTest, ANewIntervalReArmsTheTimerFromNow) {
  auto fake = std::make_shared<FakeEventProcessor>(true);
  const auto service = serve(fake);
  auto manager = EventProcessorManager::make(context.get_executor());
  EXPECT_EQ(manager->eventsInterval().count(), 0.25);
  manager->start();
  ASSERT_TRUE(waitUntil([&] { return !fake->calls().empty(); }));

  const auto changed = FakeEventProcessor::Clock::now();
  manager->updateEventsInterval(std::chrono::duration<double>(0.8));
  EXPECT_EQ(manager->eventsInterval().count(), 0.8);
  const auto before = fake->calls().size();
  ASSERT_TRUE(waitUntil([&] { return fake->calls().size() > before; }));
  EXPECT_GE(fake->calls()[before] - changed, 750ms);
  EXPECT_TRUE(log->contains("Events interval set to 0.8 s."));
}

TEST_F(EventProcessorManagerTest, AnIntervalOfNoLengthIsRefusedAndAHugeOneCapped) {
  auto fake = std::make_shared<FakeEventProcessor>(true);
  const auto service = serve(fake);
  auto manager = EventProcessorManager::make(context.get_executor());
  manager->start();
  for (const double seconds : {0.0, -300.0}) {
    manager->updateEventsInterval(std::chrono::duration<double>(seconds));
    EXPECT_EQ(manager->eventsInterval().count(), 0.25);
    EXPECT_TRUE(log->contains(
        fmt::format("Events interval of {} s refused; the period stays 0.25 s.", seconds)));
  }
  // The timer keeps its period: a few calls, not a stream of them.
  std::this_thread::sleep_for(600ms);
  EXPECT_LE(fake->calls().size(), 4u);

  manager->updateEventsInterval(std::chrono::duration<double>(1e300));
  EXPECT_EQ(manager->eventsInterval(), RepeatingTimer::kLongestInterval);
  // A call already on its way when the interval changed may still arrive on a loaded machine.
  std::this_thread::sleep_for(400ms);
  const auto settled = fake->calls().size();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(fake->calls().size(), settled);
}
