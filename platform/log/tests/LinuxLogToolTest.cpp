/*
 * Runs the Linux log tool on log folders built in a temporary directory, then reads what it copied
 * to the output folder or wrote to the level file. The fixture writes log files for root programs
 * and one user, and each test passes them to a tool with explicit sources, so nothing depends on
 * the logs of the machine running the tests.
 */
#include <gtest/gtest.h>

#include "platform/log/LogLevelFile.h"
#include "platform/log/LogSink.h"
#include "platform/log/linux/LinuxLogTool.h"
#include "testing/support/TempDir.h"

using namespace platform;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

std::string line(std::string_view subsystem, std::string_view message) {
  return formatLogLine(
      {std::chrono::system_clock::now(), LogLevel::Info, subsystem, "test", message}, "zvtest", 42,
      43);
}

class LinuxLogToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two entries are wanted and one is foreign. Both multi-line entries show that a continuation
    // line must share the fate of the line that starts its entry.
    writeFile(system / "zvcored.log",
              line("com.velmora.zv.core", "core line\nsecond line of core") +
                  line("com.velmora.other", "foreign line\nsecond line of foreign") +
                  line("com.velmora.zv.common", "common line"));
    writeFile(system / "zvcored.log.1", line("com.velmora.zv.core", "older core line"));
    writeFile(system / "notes.txt", line("com.velmora.zv.core", "not a log file"));
    writeFile(home / ".local/state/velmora/log/Trelvan.log", line("com.velmora.qel", "user line"));
  }

  LinuxLogTool tool() {
    // The journal is off, so the files are read. The last folder does not exist, and collecting
    // must still succeed.
    return LinuxLogTool(dir / "levels",
                        {false,
                         {{"system", system, {}},
                          {"user-anna", home, ".local/state/velmora/log"},
                          {"user-nobody", dir / "missing", ".local/state/velmora/log"}}});
  }

  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order they are declared.
  testing_support::TempDir dir;
  std::filesystem::path system = dir / "var/log/velmora";
  std::filesystem::path home = dir / "home/anna";
  std::filesystem::path output = dir / "out/collected.logarchive";
  std::vector<std::string> wanted{"com.velmora.zv.core", "com.velmora.qel",
                                  "com.velmora.zv.common"};
};

}  // namespace

TEST_F(LinuxLogToolTest, CollectsOnlyTheEntriesOfTheSubsystemsFromEveryFolder) {
  // Only the parent is created, because an output folder that already exists makes the collection
  // fail.
  std::filesystem::create_directories(output.parent_path());
  const auto result = tool().collect(wanted, output);
  ASSERT_EQ(result.status, 0) << result.error;
  // Two entries come from zvcored.log, one from zvcored.log.1 and one from Trelvan.log; the
  // foreign entry and notes.txt add nothing.
  EXPECT_EQ(result.output, "Collected 4 entries from 3 sources.");

  const auto core = readFile(output / "system/zvcored.log");
  EXPECT_NE(core.find("core line\nsecond line of core\n"), std::string::npos);
  EXPECT_NE(core.find("common line"), std::string::npos);
  EXPECT_EQ(core.find("foreign"), std::string::npos);
  EXPECT_NE(readFile(output / "system/zvcored.log.1").find("older core line"), std::string::npos);
  EXPECT_NE(readFile(output / "user-anna/Trelvan.log").find("user line"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(output / "system/notes.txt"));
  // The collected logs are open to their owner alone, mode 0700.
  EXPECT_EQ(std::filesystem::status(output).permissions(), std::filesystem::perms::owner_all);
}

TEST_F(LinuxLogToolTest, DoesNotFollowLinksInsideAUsersFolder) {
  const auto elsewhere = dir / "elsewhere";
  writeFile(elsewhere / "velmora/log/secret.log", line("com.velmora.qel", "behind a folder link"));
  // SetUp made a real folder here, which has to go before a link can take its name. Anna's link is
  // thus a folder in the middle of `below`, while bert's folders are real and only the log file is
  // a link.
  std::filesystem::remove_all(home / ".local/state");
  std::filesystem::create_directory_symlink(elsewhere, home / ".local/state");
  std::filesystem::create_directories(dir / "home/bert/.local/state/velmora/log");
  writeFile(dir / "target.log", line("com.velmora.qel", "behind a file link"));
  std::filesystem::create_symlink(dir / "target.log",
                                  dir / "home/bert/.local/state/velmora/log/linked.log");
  LinuxLogTool linked(dir / "levels",
                      {false,
                       {{"user-anna", home, ".local/state/velmora/log"},
                        {"user-bert", dir / "home/bert", ".local/state/velmora/log"}}});
  std::filesystem::create_directories(output.parent_path());
  const auto result = linked.collect(wanted, output);
  ASSERT_EQ(result.status, 0) << result.error;
  // A skipped link is not an error: the status stays 0, and a source without entries leaves no
  // folder in the output.
  EXPECT_FALSE(std::filesystem::exists(output / "user-anna"));
  EXPECT_FALSE(std::filesystem::exists(output / "user-bert"));
}

TEST_F(LinuxLogToolTest, AnExistingOutputFolderIsAFailure) {
  std::filesystem::create_directories(output);
  const auto result = tool().collect(wanted, output);
  EXPECT_NE(result.status, 0);
  // The message must name the folder that was in the way.
  EXPECT_NE(result.error.find(output.string()), std::string::npos);
}

TEST_F(LinuxLogToolTest, LevelsGoToTheLevelFile) {
  auto logTool = tool();
  ASSERT_EQ(logTool.setLevel("com.velmora.qel", LogLevel::Debug).status, 0);
  EXPECT_EQ(LogLevelFile::read(dir / "levels").value().at("com.velmora.qel"), LogLevel::Debug);
  ASSERT_EQ(logTool.setLevel("com.velmora.qel", std::nullopt).status, 0);
  // The file still reads successfully after its last level is removed, giving an empty map and not
  // a missing value.
  EXPECT_TRUE(LogLevelFile::read(dir / "levels").value().empty());
}
