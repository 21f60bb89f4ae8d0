#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/filewatch/FileEvents.h"
#include "platform/filewatch/PathWatcher.h"
#include "platform/filewatch/ScriptedFileWatchService.h"
#include "testing/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Whether the count passes `at least` within a few seconds.
bool reaches(const std::atomic<int>& count, int atLeast) {
  for (int wait = 0; wait < 500 && count < atLeast; ++wait) std::this_thread::sleep_for(10ms);
  return count >= atLeast;
}

// Each change of the path is seen by the watcher: a write, an atomic replacement (after which
// the new file is the one watched), a link put in its place and a file in the link's, a deletion
// while something keeps the file open, and a file that comes back after a time with nothing at its
// path.
TEST(PathWatcherTest, LooksAfterEveryChangeAndFollowsThePathToWhateverIsThere) {
  testing_support::TempDir dir;
  const auto file = dir / "agentconfiguration.json";
  std::ofstream(file) << "{}";
  std::atomic<int> looks = 0;
  platform::PathWatcher watcher(file, [&] { ++looks; }, {.retryInterval = 50ms, .pause = 10ms});
  ASSERT_TRUE(reaches(looks, 1));

  const struct {
    const char* name;
    std::function<void()> change;
  } changes[] = {
      {"append", [&] { std::ofstream(file, std::ios::app) << " "; }},
      {"replace",
       [&] {
         std::ofstream(dir / "new") << "{}";
         fs::rename(dir / "new", file);
       }},
      // The file that replaced the first one is watched now.
      {"append to the new file", [&] { std::ofstream(file, std::ios::app) << " "; }},
      // A link in the file's place, then a file in the link's: a watch that followed the link
      // to its file, which the later file leaves as it was, saw nothing at the path again.
      {"replaced by a link",
       [&] {
         std::ofstream(dir / "elsewhere") << "{}";
         fs::create_symlink(dir / "elsewhere", dir / "link");
         fs::rename(dir / "link", file);
       }},
      {"written through the link", [&] { std::ofstream(file, std::ios::app) << " "; }},
      {"the link replaced by a file",
       [&] {
         std::ofstream(dir / "new") << "{}";
         fs::rename(dir / "new", file);
       }},
      {"the file written", [&] { std::ofstream(file, std::ios::app) << " "; }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    std::this_thread::sleep_for(100ms);
    const int before = looks;
    change.change();
    EXPECT_TRUE(reaches(looks, before + 1));
  }

  // Deleted while held open: the file lives on, the path leads nowhere, and the watcher keeps
  // looking until a file is there again, which it then watches.
  std::ifstream held(file);
  fs::remove(file);
  const int gone = looks;
  EXPECT_TRUE(reaches(looks, gone + 3)) << "looks while nothing is at the path";
  std::ofstream(file) << "{}";
  std::this_thread::sleep_for(200ms);
  const int back = looks;
  std::ofstream(file, std::ios::app) << " ";
  EXPECT_TRUE(reaches(looks, back + 1));
  std::this_thread::sleep_for(200ms);
  const int settled = looks;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(looks, settled) << "looks with nothing changed";
}

// A file replaced before the watch has its first event (by the handler's first look, which
// writes a rejected file again, or by a save as the watch starts) is followed too: the watch
// stayed on the replaced file, gone, and saw nothing of the new one.
TEST(PathWatcherTest, FollowsAFileReplacedAsTheWatchStarts) {
  testing_support::TempDir dir;
  const auto file = dir / "agentconfiguration.json";
  std::ofstream(file) << "{}";
  std::atomic<int> looks = 0;
  platform::PathWatcher watcher(file,
                                [&] {
                                  if (++looks != 1) return;
                                  std::ofstream(dir / "new") << "{}";
                                  fs::rename(dir / "new", file);
                                },
                                {.retryInterval = 50ms, .pause = 10ms});
  ASSERT_TRUE(reaches(looks, 1));
  std::this_thread::sleep_for(200ms);
  const int before = looks;
  std::ofstream(file, std::ios::app) << " ";
  EXPECT_TRUE(reaches(looks, before + 1)) << "a write to the file that replaced the first";
}

// A watch whose file was deleted sees nothing more, and the file at the path again may carry the
// deleted one's inode number (three saves in a row reuse it), so it looks like the file watched:
// the watcher watches anew after a deletion, not the dead watch forever.
TEST(PathWatcherTest, WatchesAnewAfterTheWatchedFileWasDeleted) {
  testing_support::TempDir dir;
  const auto file = dir / "agentconfiguration.json";
  std::ofstream(file) << "{}";
  const auto service = std::make_shared<platform::ScriptedFileWatchService>();
  std::atomic<int> looks = 0;
  platform::PathWatcher watcher(
      file, [&] { ++looks; }, {.retryInterval = 50ms, .pause = 10ms}, service);
  ASSERT_TRUE(reaches(looks, 1));
  service->deliver(platform::FileEvents::attributes | platform::FileEvents::deleted);
  for (int wait = 0; wait < 300 && service->watchesOpened() < 2; ++wait)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(service->watchesOpened(), 2);
}

}  // namespace
