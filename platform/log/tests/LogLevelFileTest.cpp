/*
 * Covers the level file from both sides: LogLevelFile edits, parses and reads it, and LogSystem
 * applies it over the levels a program sets itself. LogSystem's levels are shared by the whole
 * process, so the tests that apply a file use a subsystem name of their own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "platform/log/LogLevelFile.h"
#include "platform/log/LogSystem.h"
#include "testing/support/TempDir.h"

using namespace platform;

namespace {

constexpr const char* kSubsystem = "com.velmora.zv.leveltest";

// Polls because the watcher applies changes in the background; gives up after 300 waits of 10 ms,
// about 3 seconds.
bool waitForLevel(LogLevel level) {
  for (int i = 0; i < 300; ++i) {
    if (LogSystem::minimumLevel(kSubsystem) == level) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

TEST(LogLevelFileTest, SetsAndRemovesLevelsInAFileEveryoneMayRead) {
  testing_support::TempDir dir;
  const auto file = dir / "etc/velmora/log-levels";
  ASSERT_TRUE(LogLevelFile::setLevel("com.velmora.qel", LogLevel::Debug, file));
  ASSERT_TRUE(LogLevelFile::setLevel("com.velmora.zv.core", LogLevel::Debug, file));
  ASSERT_TRUE(LogLevelFile::setLevel("com.velmora.qel", std::nullopt, file));
  // Removing a level that was never set counts as success.
  ASSERT_TRUE(LogLevelFile::setLevel("com.velmora.zv.missing", std::nullopt, file));

  const auto levels = LogLevelFile::read(file);
  ASSERT_TRUE(levels);
  EXPECT_EQ(*levels, (LogLevelFile::Levels{{"com.velmora.zv.core", LogLevel::Debug}}));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  // Whitespace separates name and level in a line, so a name containing it is refused.
  EXPECT_FALSE(LogLevelFile::setLevel("two words", LogLevel::Debug, file));
}

TEST(LogLevelFileTest, ParsingSkipsCommentsAndMalformedLines) {
  const auto levels = LogLevelFile::parse(
      "# comment\ncom.a debug\n\ncom.b Info trailing\ncom.c loud\n  com.d   ERROR  \n#com.e "
      "debug\n");
  // com.b is dropped for its extra word and com.c for an unknown level, while com.d shows that
  // padding and letter case do not matter.
  EXPECT_EQ(levels, (LogLevelFile::Levels{{"com.a", LogLevel::Debug}, {"com.d", LogLevel::Error}}));
  EXPECT_EQ(LogLevelFile::parse(LogLevelFile::format(levels)), levels);
}

TEST(LogLevelFileTest, AFileOthersMayChangeIsNotTrustedAndLeavesLevelsAsTheyWere) {
  testing_support::TempDir dir;
  const auto file = dir / "log-levels";
  ASSERT_TRUE(LogLevelFile::setLevel(kSubsystem, LogLevel::Debug, file));
  LogSystem::applyLevelFile(file);
  EXPECT_EQ(LogSystem::minimumLevel(kSubsystem), LogLevel::Debug);

  testing_support::writeFile(file, std::string(kSubsystem) + " fault\n");
  ::chmod(file.c_str(), 0666);
  // With mode 0666 read() gives nothing, so applying the file keeps Debug and ignores the new
  // fault level.
  EXPECT_FALSE(LogLevelFile::read(file));
  LogSystem::applyLevelFile(file);
  EXPECT_EQ(LogSystem::minimumLevel(kSubsystem), LogLevel::Debug);

  std::filesystem::remove(file);
  LogSystem::applyLevelFile(file);
  // A missing file, unlike a refused one, clears the levels it had set, and the default Info
  // returns.
  EXPECT_EQ(LogSystem::minimumLevel(kSubsystem), LogLevel::Info);
}

TEST(LogLevelFileTest, TheFileWinsOverTheProgramsOwnLevelAndIsWatched) {
  testing_support::TempDir dir;
  const auto file = dir / "log-levels";
  // The program's own level stays underneath: Debug from the file hides it, and it shows again
  // once the file's entry is removed.
  LogSystem::setMinimumLevel(kSubsystem, LogLevel::Error);
  LogSystem::watchLevelFile(file, std::chrono::milliseconds(10));
  EXPECT_EQ(LogSystem::minimumLevel(kSubsystem), LogLevel::Error);

  ASSERT_TRUE(LogLevelFile::setLevel(kSubsystem, LogLevel::Debug, file));
  EXPECT_TRUE(waitForLevel(LogLevel::Debug));
  ASSERT_TRUE(LogLevelFile::setLevel(kSubsystem, std::nullopt, file));
  EXPECT_TRUE(waitForLevel(LogLevel::Error));
}
