/*
 * Runs the inotify watch against real files: each kind of change must give its exact flags word, a
 * missing file its errno, and a cancelled watch no word at all. The changes are made before
 * waitForEvents is called, on the same thread, which works because the kernel queues events from
 * the moment the watch is opened.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "platform/filewatch/FileEvents.h"
#include "platform/filewatch/linux/InotifyFileWatch.h"
#include "testing/support/TempDir.h"

namespace fs = std::filesystem;
namespace events = platform::FileEvents;

namespace {

TEST(InotifyFileWatchTest, ReportsWhatHappensToTheFileAsOneWordPerBatch) {
  const struct {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& folder)> change;
    std::uint32_t flags;
  } cases[] = {
      {"append", [](const fs::path& f, const fs::path&) { std::ofstream(f, std::ios::app) << "x"; },
       events::written},
      {"chmod", [](const fs::path& f, const fs::path&) { ::chmod(f.c_str(), 0600); },
       events::attributes},
      {"rename away", [](const fs::path& f, const fs::path& d) { fs::rename(f, d / "elsewhere"); },
       events::renamed},
      // The old file loses its last link and then goes: one word, as a vnode source gives it.
      {"rename over",
       [](const fs::path& f, const fs::path& d) {
         std::ofstream(d / "new") << "{}";
         // The watch is on the old file and not on the folder, so creating "new" adds no flag to
         // the word.
         fs::rename(d / "new", f);
       },
       events::attributes | events::deleted},
      {"unlink", [](const fs::path& f, const fs::path&) { fs::remove(f); },
       events::attributes | events::deleted},
  };
  // A fresh folder and watch for each row keep one change's events out of the next row's word.
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    const auto file = dir / "agentconfiguration.json";
    std::ofstream(file) << "{}";
    auto watch = platform::InotifyFileWatch::open(file);
    ASSERT_TRUE(watch.has_value()) << c.name;
    c.change(file, dir.path());
    // Compared whole, so an extra bit fails as well: unlink must give 0x8 | 0x1 = 0x9.
    EXPECT_EQ((*watch)->waitForEvents(), c.flags) << c.name;
  }
}

TEST(InotifyFileWatchTest, AMissingFileCannotBeWatched) {
  testing_support::TempDir dir;
  const auto watch = platform::FileWatchService::system()->watch(dir / "missing");
  ASSERT_FALSE(watch.has_value());
  EXPECT_EQ(watch.error().value(), ENOENT);
}

TEST(InotifyFileWatchTest, CancelEndsAWaitFromAnotherThread) {
  testing_support::TempDir dir;
  std::ofstream(dir / "f") << "";
  auto watch = platform::InotifyFileWatch::open(dir / "f");
  ASSERT_TRUE(watch.has_value());
  auto waited = std::async(std::launch::async, [&] { return (*watch)->waitForEvents(); });
  // Gives the other thread time to block in poll. A cancel that came first would end the wait too,
  // since the eventfd stays readable.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (*watch)->cancel();
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(waited.get().has_value());
  // The first wait marked the watch as gone, so this one returns at once without polling.
  EXPECT_FALSE((*watch)->waitForEvents().has_value());
}

}  // namespace
