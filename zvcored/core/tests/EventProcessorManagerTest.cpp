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

// Ticks come once per interval, the first an interval after the start: a loaded machine only
// makes them later, so the calls are counted once three came, and never outnumber the
// intervals that passed.
TEST_F(EventProcessorManagerTest, CallsTheEventProcessorOncePerIntervalFromOneIntervalAfterStart) {
  auto fake = std::make_shared<FakeEventProcessor>(true);
  const auto service = serve(fake);
  auto manager = EventProcessorManager::make(context.get_executor());
  const auto started = FakeEventProcessor::Clock::now();
  manager->start();
  ASSERT_TRUE(waitUntil([&] { return fake->calls().size() >= 3; }));
  const auto attempts = log->count("Attempting to process events in the events database.");
  const auto elapsed = FakeEventProcessor::Clock::now() - started;

  const auto calls = fake->calls();
  EXPECT_GE(calls.front() - started, 240ms);
  EXPECT_LE(static_cast<double>(attempts), elapsed / 250ms + 1);
  EXPECT_GE(attempts, calls.size());
  EXPECT_TRUE(waitUntil([&] { return log->contains("At least one event was processed"); }));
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
  const auto errors = [&] {
    size_t count = 0;
    for (const auto& line : log->lines())
      if (line.category == "eventprocessor" && line.level == platform::LogLevel::Error) ++count;
    return count;
  };
  const auto attempts = [&] {
    return log->count("Attempting to process events in the events database.");
  };
  manager->start();
  ASSERT_TRUE(waitUntil([&] { return errors() >= 2; }));
  // Every attempt made so far ends with its one error line, and none has two.
  const auto made = attempts();
  EXPECT_TRUE(waitUntil([&] { return errors() >= made; }));
  EXPECT_LE(errors(), attempts());
}

// The first tick is a long way off, so no tick can be due or under way when the interval
// changes: the first call that comes is the re-armed timer's, timed from the change and not
// from the start (which lies well before it).
TEST_F(EventProcessorManagerTest, ANewIntervalReArmsTheTimerFromNow) {
  writeRootOwnedFile("/etc/velmora/timing.json", R"({"eventProcessingInterval": 60})");
  auto fake = std::make_shared<FakeEventProcessor>(true);
  const auto service = serve(fake);
  auto manager = EventProcessorManager::make(context.get_executor());
  EXPECT_EQ(manager->eventsInterval().count(), 60);
  manager->start();
  // Time that passes between start and change only ever grows on a loaded machine.
  std::this_thread::sleep_for(400ms);

  const auto changed = FakeEventProcessor::Clock::now();
  manager->updateEventsInterval(std::chrono::duration<double>(0.8));
  EXPECT_EQ(manager->eventsInterval().count(), 0.8);
  ASSERT_TRUE(waitUntil([&] { return !fake->calls().empty(); }, 30s));
  EXPECT_GE(fake->calls().front() - changed, 750ms);
  EXPECT_TRUE(log->contains("Events interval set to 0.8 s."));
}

TEST_F(EventProcessorManagerTest, AnIntervalOfNoLengthIsRefusedAndAHugeOneCapped) {
  auto fake = std::make_shared<FakeEventProcessor>(true);
  const auto service = serve(fake);
  auto manager = EventProcessorManager::make(context.get_executor());
  const auto started = std::chrono::steady_clock::now();
  manager->start();
  for (const double seconds : {0.0, -300.0}) {
    manager->updateEventsInterval(std::chrono::duration<double>(seconds));
    EXPECT_EQ(manager->eventsInterval().count(), 0.25);
    EXPECT_TRUE(log->contains(
        fmt::format("Events interval of {} s refused; the period stays 0.25 s.", seconds)));
  }
  // The timer keeps its period: a few ticks, not a stream of them.
  std::this_thread::sleep_for(600ms);
  const auto attempts = [&] {
    return log->count("Attempting to process events in the events database.");
  };
  EXPECT_LE(static_cast<double>(attempts()),
            (std::chrono::steady_clock::now() - started) / 250ms + 2);

  manager->updateEventsInterval(std::chrono::duration<double>(1e300));
  EXPECT_EQ(manager->eventsInterval(), RepeatingTimer::kLongestInterval);
  // At most the tick already due when the interval changed still comes.
  const auto atChange = attempts();
  std::this_thread::sleep_for(1s);
  EXPECT_LE(attempts(), atChange + 1);
}
