/*
 * Tests QELFileWatcher first against a scripted watch service, then against the system's own
 * service with real files. Calls records the flags and time of each handler call, and the tests
 * wait on its count, or poll the loaded policies, before they check results. A call with flags 0
 * says that a file at the path is now watched; other calls carry the event bits of a batch. When
 * the file is lost, the batch is followed by another 0 once the path is watched afresh. Each test
 * declares its watcher after its Calls, so the watcher is destroyed first, while the recorder its
 * handler points to still exists.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "enforcement/policy/config/tests/PolicySetFixture.h"
#include "enforcement/policy/watch/QELFileWatcher.h"
#include "platform/filewatch/FileEvents.h"
#include "platform/filewatch/ScriptedFileWatchService.h"
#include "testing/support/Eventually.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a watcher's handler was called with, and when.
class Calls {
 public:
  // Runs `also` before the call is counted and outside the lock, so a test that sees waitFor(n)
  // succeed knows that the n-th reload has finished. The returned handler keeps a pointer to this
  // object, which must outlive the watcher.
  qel::QELFileWatcher::Handler handler(std::function<void(std::uint32_t)> also = nullptr) {
    return [this, also](std::uint32_t flags) {
      if (also) also(flags);
      std::lock_guard lock(mutex_);
      calls_.push_back({flags, Clock::now()});
      changed_.notify_all();
    };
  }
  // Waits until there are at least `count` calls.
  bool waitFor(size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before the first sleep and after each wakeup, so calls made earlier
    // count too. On a timeout the result is false unless the count was reached after all.
    return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
  }
  std::vector<std::uint32_t> flags() {
    std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> flags;
    for (const auto& call : calls_) flags.push_back(call.first);
    return flags;
  }
  Clock::time_point time(size_t index) {
    std::lock_guard lock(mutex_);
    // `at` throws for a call not yet recorded, so wait for index + 1 calls first.
    return calls_.at(index).second;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::uint32_t, Clock::time_point>> calls_;
};

// The second duration is the pause after a batch, the one PausesAfterEachBatch stretches to 300ms
// to measure it.
const qel::QELFileWatcher::Settings kFast{20ms, 50ms};

TEST(QELFileWatcherTest, ReportsBatchesAndWatchesAfreshAfterAWriteDeleteOrRename) {
  const struct {
    std::uint32_t flags;
    bool reopens;
  } cases[] = {
      {platform::FileEvents::attributes, false},
      {platform::FileEvents::extended, false},
      {platform::FileEvents::written, true},
      {platform::FileEvents::deleted, true},
      {platform::FileEvents::renamed, true},
      {platform::FileEvents::attributes | platform::FileEvents::deleted, true},
  };
  for (const auto& c : cases) {
    auto service = std::make_shared<platform::ScriptedFileWatchService>();
    Calls calls;
    qel::QELFileWatcher watcher("/watched", calls.handler(), service, kFast);
    // The opening call with flags 0 must arrive before events are delivered, or the expected order
    // 0, flags, 0 would not be certain.
    ASSERT_TRUE(calls.waitFor(1));
    service->deliver(c.flags);
    ASSERT_TRUE(calls.waitFor(2));
    // A lost or rewritten file costs a second watch and a third call with flags 0. The last case
    // mixes both kinds: one reopening bit in the batch is enough.
    if (c.reopens) {
      ASSERT_TRUE(calls.waitFor(3)) << c.flags;
      EXPECT_EQ(calls.flags(), (std::vector<std::uint32_t>{0, c.flags, 0}));
      EXPECT_EQ(service->watchesOpened(), 2);
    } else {
      // Nothing more may come, so this waits out 150ms, three times the 50ms pause, before it
      // counts the watches.
      EXPECT_FALSE(calls.waitFor(3, 150ms)) << c.flags;
      EXPECT_EQ(service->watchesOpened(), 1);
    }
  }
}

TEST(QELFileWatcherTest, PausesAfterEachBatch) {
  auto service = std::make_shared<platform::ScriptedFileWatchService>();
  Calls calls;
  qel::QELFileWatcher watcher("/watched", calls.handler(), service, {20ms, 300ms});
  ASSERT_TRUE(calls.waitFor(1));
  service->deliver(platform::FileEvents::attributes);
  // The second event follows at once but must come as a call of its own: 0, attributes, attributes
  // makes the three calls awaited below.
  service->deliver(platform::FileEvents::attributes);
  ASSERT_TRUE(calls.waitFor(3));
  // Index 0 is the opening call, so the two batches are 1 and 2. The steady clock cannot be set
  // back, which keeps the difference meaningful.
  EXPECT_GE(calls.time(2) - calls.time(1), 300ms);
}

TEST(QELFileWatcherTest, WaitsForAMissingFile) {
  auto service = std::make_shared<platform::ScriptedFileWatchService>();
  service->setFileExists(false);
  testing_support::LogCapture log;
  Calls calls;
  qel::QELFileWatcher watcher("/watched", calls.handler(), service, kFast);
  EXPECT_FALSE(calls.waitFor(1, 150ms));
  // The attempts are counted by the service and wake nobody, so they are polled; the deadline
  // keeps a watcher that gave up from hanging the test.
  const auto deadline = Clock::now() + 10s;
  while (service->openAttempts() < 3 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_GE(service->openAttempts(), 3);
  service->setFileExists(true);
  ASSERT_TRUE(calls.waitFor(1));
  EXPECT_EQ(calls.flags(), std::vector<std::uint32_t>{0});
  watcher.stopWatchingFile();
  // Read after the stop, so that an attempt made before it does not count against the watcher.
  const int attempts = service->openAttempts();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(service->openAttempts(), attempts);
}

class WatchedConfigurationTest : public PolicySetFixture {
 protected:
  std::string file() const {
    return (root / std::string(qel::QELDefaultAgentConfigurationPath)).string();
  }
};

// As the core daemon saves it: a new file renamed over the old one.
TEST_F(WatchedConfigurationTest, ANewConfigurationRenamedIntoPlaceIsLoaded) {
  database().add({policy("P1", "one", 0), policy("P2", "two", 1)});
  // The file must exist before the watcher starts, so that the first call already finds P1 to
  // load.
  writeConfiguration(configurationEnabling({"P1"}));
  Calls calls;
  qel::QELFileWatcher watcher(
      file(), calls.handler([&](std::uint32_t) { configurator.reloadConfigData(); }),
      platform::FileWatchService::system(), kFast);
  ASSERT_TRUE(calls.waitFor(1));
  EXPECT_EQ(sortedIds(), std::vector<std::string>{"P1"});

  writeConfiguration(configurationEnabling({"P1", "P2"}));
  // Three calls in all: the opening 0, the batch for the replaced file, and the 0 for the new one.
  // The handler reloads on each, so the policies are current once the third is counted.
  ASSERT_TRUE(calls.waitFor(3));
  // The lost link and the gone file arrive as one batch: one reload, then the new file.
  EXPECT_EQ(calls.flags(),
            (std::vector<std::uint32_t>{
                0, platform::FileEvents::attributes | platform::FileEvents::deleted, 0}));
  EXPECT_EQ(sortedIds(), (std::vector<std::string>{"P1", "P2"}));

  // The new file is watched in turn.
  writeConfiguration(configurationEnabling({"P2"}));
  // Two more calls than before: the batch for the second replacement and the 0 for the file after
  // it.
  ASSERT_TRUE(calls.waitFor(5));
  EXPECT_EQ(sortedIds(), std::vector<std::string>{"P2"});
}

// The file leaves the path in a way its watch sees as little as an attribute change, or not at
// all (what a link leads to is not the link): each file then at the path is followed, and the
// file the core daemon saves after it is loaded too.
TEST_F(WatchedConfigurationTest, EachFileAtThePathIsFollowedHoweverTheLastOneLeftIt) {
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path& file)> leave;
  } cases[] = {
      {"replaced by a link",
       [this](const auto& file) {
         const auto target = file.parent_path() / "elsewhere.json";
         testing_support::writeFile(target, configurationEnabling({"P2"}).dump());
         // The link is made under a side name and renamed over the file, so the path is at no
         // moment empty.
         std::filesystem::create_symlink(target, file.string() + ".link");
         std::filesystem::rename(file.string() + ".link", file);
       }},
      {"kept under another name, then replaced",
       [this](const auto& file) {
         // The second name keeps the old file alive when the rename takes its first name away. Its
         // link count falls but not to zero, so its watch gets no deletion, just an attribute
         // change.
         std::filesystem::create_hard_link(file, file.string() + ".unreadable");
         writeConfiguration(configurationEnabling({"P2"}));
       }},
  };
  database().add({policy("P1", "one", 0), policy("P2", "two", 1)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfiguration(configurationEnabling({"P1"}));
    Calls calls;
    // As qeld does: an attribute change alone reloads nothing.
    const auto reload = [&](std::uint32_t flags) {
      // A batch with the attribute bit is skipped even if it holds other bits, so the new policies
      // can arrive only through a later call without it, such as the 0 for a newly watched file.
      if ((flags & platform::FileEvents::attributes) == 0) configurator.reloadConfigData();
    };
    qel::QELFileWatcher watcher(file(), calls.handler(reload), platform::FileWatchService::system(),
                                kFast);
    ASSERT_TRUE(calls.waitFor(1));
    c.leave(file());
    // The number of calls is not fixed here, so the loaded policies are polled instead of the
    // count.
    EXPECT_TRUE(
        testing_support::eventually([&] { return sortedIds() == std::vector<std::string>{"P2"}; }));
    writeConfiguration(configurationEnabling({"P1"}));
    EXPECT_TRUE(
        testing_support::eventually([&] { return sortedIds() == std::vector<std::string>{"P1"}; }));
    // Clears the extra hard link before its name is needed again; in the link case there is none,
    // and remove then just returns false.
    std::filesystem::remove(file() + ".unreadable");
  }
}

TEST_F(WatchedConfigurationTest, ADeletedConfigurationIsWaitedForAndReported) {
  writeConfiguration(configurationEnabling({}));
  Calls calls;
  qel::QELFileWatcher watcher(file(), calls.handler(), platform::FileWatchService::system(), kFast);
  ASSERT_TRUE(calls.waitFor(1));
  std::filesystem::remove(file());
  ASSERT_TRUE(calls.waitFor(2));
  // Tests the single bit, since the batch may also carry others, such as the attribute change of
  // the lost link.
  EXPECT_TRUE(calls.flags()[1] & platform::FileEvents::deleted);
  // While the path stays empty the handler must stay quiet: the deletion is reported once, not on
  // each new attempt to open the file.
  EXPECT_FALSE(calls.waitFor(3, 200ms));
  writeConfiguration(configurationEnabling({}));
  ASSERT_TRUE(calls.waitFor(3));
  EXPECT_EQ(calls.flags()[2], 0u);
  // And changes of the recreated file are seen.
  testing_support::writeFile(file(), "{}");
  EXPECT_TRUE(calls.waitFor(4));
}

}  // namespace
