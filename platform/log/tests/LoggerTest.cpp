/*
 * Follows log lines from Logger through the LogSystem level check to the sinks, either a capture
 * in memory or a real file. The tests cover filtering, rotation, escaping of values, program setup
 * and level changes across threads. Sinks and minimum levels belong to the whole process, so the
 * tests take out the file sinks they add and undo the levels they change.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/LogSystem.h"
#include "platform/log/Logger.h"
#include "platform/log/linux/FileLogSink.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestRoot.h"

using namespace platform;

TEST(LoggerTest, WritesSubsystemCategoryAndLevelAndHonoursMinimumLevels) {
  testing_support::LogCapture capture;
  Logger logger("com.velmora.zv.common", "hashing");
  logger.error("Failed to open {}", "/tmp/x");
  ASSERT_EQ(capture->lines().size(), 1u);
  const auto line = capture->lines().front();
  EXPECT_EQ(line.subsystem, "com.velmora.zv.common");
  EXPECT_EQ(line.category, "hashing");
  EXPECT_EQ(line.level, LogLevel::Error);
  EXPECT_EQ(line.message, "Failed to open /tmp/x");

  // The level binds this subsystem alone, so an info line from com.velmora.zv.core still arrives.
  LogSystem::setMinimumLevel("com.velmora.zv.common", LogLevel::Error);
  logger.info("dropped");
  Logger("com.velmora.zv.core", "x").info("kept");
  LogSystem::setMinimumLevel("com.velmora.zv.common", std::nullopt);
  EXPECT_FALSE(capture->contains("dropped"));
  EXPECT_TRUE(capture->contains("kept"));
}

TEST(LoggerTest, FileSinkRotatesAtItsCapAndKeepsOnePreviousFile) {
  testing_support::TempDir dir;
  auto sink = std::make_shared<FileLogSink>(dir / "prog.log", 400);
  LogSystem::addSink(sink);
  Logger logger("com.velmora.zv.test", "file");
  // Each line holds at least the 34 characters of the prefix checked below and 13 of message, so
  // twenty make over 900 bytes and the 400-byte cap must be passed.
  for (int i = 0; i < 20; ++i) logger.notice("line number {}", i);
  LogSystem::removeSink(sink);

  EXPECT_TRUE(std::filesystem::exists(dir / "prog.log.1"));
  EXPECT_LE(std::filesystem::file_size(dir / "prog.log"), 400u);
  const auto latest = testing_support::readFile(dir / "prog.log");
  EXPECT_NE(latest.find("line number 19"), std::string::npos);
  // A notice is written under the level name "Default".
  EXPECT_NE(latest.find("Default [com.velmora.zv.test:file]"), std::string::npos);
  EXPECT_EQ(
      std::filesystem::status(dir / "prog.log").permissions() & std::filesystem::perms::others_read,
      std::filesystem::perms::none);
}

// A name from outside cannot start a line of its own: "Adding file '…'" with a file named so
// that the rest reads as a line of another program stays one line of the file, and only the
// format text's own line breaks end lines.
TEST(LoggerTest, ValuesAreWrittenWithTheirControlCharactersEscaped) {
  const std::string forged =
      "a\n2026-01-01 00:00:00.000000+0000 zvcored[1:1] Fault [com.velmora.zv.core:x] forged";
  struct Case {
    std::string value;
    std::string written;
  };
  // The NUL is appended as a string of its own because a literal converted to std::string would
  // end there. The last case is split before "dot" since the d would otherwise be read as a
  // further hex digit of \xa9. A backslash already in the value is not doubled, and a UTF-8
  // sequence cut off at the end passes unchanged.
  for (const auto& [value, written] : std::vector<Case>{
           {forged,
            "a\\n2026-01-01 00:00:00.000000+0000 zvcored[1:1] Fault "
            "[com.velmora.zv.core:x] forged"},
           {"cr\rtab\tnul" + std::string(1, '\0') + "esc\x1b[2Jdel\x7f",
            "cr\\rtab\\tnul\\x00esc\\x1b[2Jdel\\x7f"},
           {"next line\xc2\x85, \xc3\xa9t\xc3\xa9 and \\n stay",
            "next line\\u0085, \xc3\xa9t\xc3\xa9 and \\n stay"},
           // The line and paragraph separators, and a character that only shares their first
           // bytes (U+2027), which stays.
           {"line\xe2\x80\xa8para\xe2\x80\xa9"
            "dot\xe2\x80\xa7 cut\xe2\x80",
            "line\\u2028para\\u2029"
            "dot\xe2\x80\xa7 cut\xe2\x80"},
       }) {
    // A fresh capture for each case keeps the line count at one.
    testing_support::LogCapture capture;
    Logger("com.velmora.zv.test", "escaping").notice("Adding file '{}'", value);
    ASSERT_EQ(capture->lines().size(), 1u);
    EXPECT_EQ(capture->lines().front().message, "Adding file '" + written + "'");
  }

  testing_support::LogCapture capture;
  Logger logger("com.velmora.zv.test", "escaping");
  logger.notice("{:>6}|{:<4}|{}|{}", "a\nb", 'c', 42, std::string_view("\x1b"));
  logger.notice("first\nsecond {}", "x\ny");
  ASSERT_EQ(capture->lines().size(), 2u);
  // The width applies to the raw value and escaping comes after: "a\nb" is 3 characters, so it
  // gets 3 spaces to reach 6, and the escape then makes the field 7 wide.
  EXPECT_EQ(capture->lines()[0].message, "   a\\nb|c   |42|\\x1b");
  EXPECT_EQ(capture->lines()[1].message, "first\nsecond x\\ny");

  testing_support::TempDir dir;
  // The cap of 1 MiB is far above one line, so no rotation can move the text out of prog.log.
  auto sink = std::make_shared<FileLogSink>(dir / "prog.log", 1 << 20);
  LogSystem::addSink(sink);
  logger.notice("Adding file '{}'", forged);
  LogSystem::removeSink(sink);
  const auto text = testing_support::readFile(dir / "prog.log");
  // The single line break is the one ending the entry; the forged text sits in the middle of that
  // line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(text.find("\n2026-01-01"), std::string::npos) << text;
}

// Under a temporary root the journal, when the machine has one, is never chosen.
TEST(LoggerTest, RootProgramsLogUnderTheRootsPrivateLogFolder) {
  testing_support::TestRoot root;
  EXPECT_FALSE(LogSystem::journalIsRunning());
  // The program name gives the log file its name, zvtestd.log.
  LogSystem::setUpProgram({.programName = "zvtestd"});
  Logger("com.velmora.zv.test", "setup").notice("hello");
  LogSystem::removeAllSinks();
  const auto folder = root / "/var/log/velmora";
  EXPECT_NE(testing_support::readFile(folder / "zvtestd.log").find("hello"), std::string::npos);
  // Only the owner may enter the folder or list it, mode 0700.
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

// Threads remember the levels they looked up; every change of the levels is seen by the next
// line on any thread, for more subsystems than a thread remembers and for long names too.
TEST(LoggerTest, LevelChangesReachThreadsThatLookedLevelsUpBefore) {
  std::vector<std::string> subsystems;
  for (int i = 0; i < 12; ++i) subsystems.push_back(fmt::format("com.velmora.zv.levels{}", i));
  subsystems.push_back("com.velmora.zv.a-subsystem-name-longer-than-any-thread-remembers");
  // `&=` does not short-circuit, so each round looks up every subsystem even after one has
  // answered; stopping early would leave some levels unasked on this thread. The same holds for
  // `|=` below.
  const auto enabledEverywhere = [&](LogLevel level) {
    bool enabled = true;
    for (const auto& subsystem : subsystems) enabled &= Logger(subsystem, "x").isEnabled(level);
    return enabled;
  };
  const auto disabledEverywhere = [&](LogLevel level) {
    bool enabled = false;
    for (const auto& subsystem : subsystems) enabled |= Logger(subsystem, "x").isEnabled(level);
    return !enabled;
  };
  // A new thread has looked nothing up yet, which sets it apart from the two threads that may hold
  // older answers.
  const auto onAnotherThread = [](auto ask) {
    bool answer = false;
    std::thread([&] { answer = ask(); }).join();
    return answer;
  };
  // Both threads keep looking every level up.
  std::atomic<bool> stop = false;
  std::atomic<int> asked = 0;
  std::atomic<bool> otherSawAllDisabled = false;
  std::thread other([&] {
    while (!stop) {
      // The answer is stored before the count goes up, so whoever sees the new count also sees an
      // answer at least that recent.
      otherSawAllDisabled = disabledEverywhere(LogLevel::Info);
      ++asked;
    }
  });
  // The second round repeats lookups this thread has already made.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(enabledEverywhere(LogLevel::Info));
  // Waits for two rounds because one may be under way during the change. If the count is 5, round
  // 6 may have begun with the old levels, but round 7 begins after this call and sees only the new
  // ones.
  const auto otherAsksTwice = [&] {
    const int before = asked.load();
    while (asked.load() < before + 2) std::this_thread::yield();
  };
  otherAsksTwice();
  EXPECT_FALSE(otherSawAllDisabled);

  for (const auto& subsystem : subsystems) LogSystem::setMinimumLevel(subsystem, LogLevel::Error);
  otherAsksTwice();
  EXPECT_TRUE(otherSawAllDisabled);
  EXPECT_TRUE(disabledEverywhere(LogLevel::Info));
  EXPECT_TRUE(onAnotherThread([&] { return disabledEverywhere(LogLevel::Info); }));
  EXPECT_TRUE(enabledEverywhere(LogLevel::Error));

  // Without a level of its own a subsystem follows the default, so changing the default must reach
  // remembered levels as well.
  for (const auto& subsystem : subsystems) LogSystem::setMinimumLevel(subsystem, std::nullopt);
  EXPECT_TRUE(enabledEverywhere(LogLevel::Info));
  LogSystem::setDefaultMinimumLevel(LogLevel::Error);
  EXPECT_TRUE(disabledEverywhere(LogLevel::Info));
  // Puts the process-wide default back for the tests that follow.
  LogSystem::setDefaultMinimumLevel(LogLevel::Info);
  EXPECT_TRUE(enabledEverywhere(LogLevel::Info));
  // The other thread uses this function's locals by reference and loops until it sees the flag, so
  // the flag must be set before the join and the join must come before the return.
  stop = true;
  other.join();
}
