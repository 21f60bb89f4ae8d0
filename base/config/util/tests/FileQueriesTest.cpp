/*
 * Checks the file queries on real files in a temporary folder made anew for each test. The
 * canonical path test depends on its order of steps, because it follows one link through the
 * cache: not yet resolvable, remembered, and finally pushed out.
 */
#include <gtest/gtest.h>

#include "base/config/util/FileQueries.h"
#include "testing/support/TempDir.h"

using namespace zv;
using testing_support::TempDir;
using testing_support::writeFile;
namespace fs = std::filesystem;

// A bundle is a folder with a known extension, matched by case, that holds Contents/Info.plist.
// "Empty.app" lacks the list, "Wrong.APP" has the wrong case and "file.app" is no folder.
TEST(FileQueriesTest, BundlesNeedTheirExtensionAndInfoPlist) {
  TempDir dir;
  writeFile(dir / "Good.app/Contents/Info.plist", "x");
  writeFile(dir / "Helper.xpc/Contents/Info.plist", "x");
  fs::create_directories(dir / "Empty.app");
  writeFile(dir / "Wrong.APP/Contents/Info.plist", "x");
  writeFile(dir / "file.app", "x");
  EXPECT_TRUE(FileQueries::isApplicationBundle(dir / "Good.app"));
  EXPECT_TRUE(FileQueries::isApplicationBundle(dir / "Helper.xpc"));
  EXPECT_FALSE(FileQueries::isApplicationBundle(dir / "Empty.app"));
  EXPECT_FALSE(FileQueries::isApplicationBundle(dir / "Wrong.APP"));
  EXPECT_FALSE(FileQueries::isApplicationBundle(dir / "file.app"));
}

TEST(FileQueriesTest, BundleWriteTimeIsItsNewestItem) {
  TempDir dir;
  writeFile(dir / "Old.app/Contents/Info.plist", "x");
  writeFile(dir / "Old.app/Contents/MacOS/tool", "x");
  // An hour ahead puts the tool later than everything else just written, including the bundle
  // folder itself, so only a search of the contents can find this time.
  const auto newest = fs::file_time_type::clock::now() + std::chrono::hours(1);
  fs::last_write_time(dir / "Old.app/Contents/MacOS/tool", newest);
  const auto seen = FileQueries::lastWriteTime(dir / "Old.app");
  EXPECT_EQ(seen, std::chrono::file_clock::to_sys(newest));
  // A missing path gives the clock's epoch rather than an error.
  EXPECT_EQ(FileQueries::lastWriteTime(dir / "missing"), std::chrono::system_clock::time_point{});
}

TEST(FileQueriesTest, CanonicalPathIsCachedOnlyOnceResolvable) {
  TempDir dir;
  const auto link = (dir / "link").string();
  EXPECT_EQ(FileQueries::canonicalPath(link), link);  // nothing there yet, not remembered
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", link);
  // The expected text is resolved too, since the temporary folder may itself lie behind a link.
  const auto resolved = fs::canonical(dir / "real").string();
  EXPECT_EQ(FileQueries::canonicalPath(link), resolved);
  // With the link gone the file system can no longer resolve it, so the same answer below can only
  // come from the cache.
  fs::remove(link);
  EXPECT_EQ(FileQueries::canonicalPath(link), resolved);  // remembered while recently used
  // A scan asks for every file of a disk: only the most recent paths stay remembered.
  for (std::size_t i = 0; i < FileQueries::kCanonicalPathCacheSize; ++i)
    FileQueries::canonicalPath(dir.path().string());
  // The loop asked as often as the cache has places, but for one text; had each call taken a new
  // place, the link would be gone.
  EXPECT_EQ(FileQueries::canonicalPath(link), resolved);  // one other path, asked often
  // Distinct texts of 64 folders: "f<i>", "f<i>/.", "f<i>/./." and so on.
  for (std::size_t i = 0, asked = 0; asked < FileQueries::kCanonicalPathCacheSize; ++i) {
    auto path = (dir / ("f" + std::to_string(i))).string();
    fs::create_directories(path);
    // Up to 65 spellings a folder keep the number of folders to create small. The shared count
    // stops both loops after exactly as many distinct texts as the cache holds.
    for (int j = 0; j < 65 && asked < FileQueries::kCanonicalPathCacheSize; ++j, ++asked) {
      FileQueries::canonicalPath(path);
      // The longer text still names an existing folder, so it resolves and takes a place of its
      // own.
      path += "/.";
    }
  }
  EXPECT_EQ(FileQueries::canonicalPath(link), link);  // pushed out, and unresolvable now
}

TEST(FileQueriesTest, UniqueTemporaryDirectoriesArePrivateAndNumbered) {
  TempDir dir;
  auto first = FileQueries::uniqueTemporaryDirectory("logs", dir.path());
  auto second = FileQueries::uniqueTemporaryDirectory("logs", dir.path());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->filename(), "logs");
  EXPECT_EQ(second->filename(), "logs-1");
  // Only the owner may read, write and enter, which is mode 0700.
  EXPECT_EQ(fs::status(*first).permissions() & fs::perms::all, fs::perms::owner_all);
  // A missing parent is not created; the call gives no value.
  EXPECT_FALSE(FileQueries::uniqueTemporaryDirectory("x", dir / "missing").has_value());
}

TEST(FileQueriesTest, ExistenceOfFilesAndFolders) {
  TempDir dir;
  EXPECT_FALSE(FileQueries::checkFileExists(dir / "none"));
  EXPECT_TRUE(FileQueries::checkFileExists(dir.path()));
}
