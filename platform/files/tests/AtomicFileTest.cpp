#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/files/AtomicFile.h"
#include "testing/support/TempDir.h"

using namespace platform;
using testing_support::readFile;
using testing_support::TempDir;
namespace fs = std::filesystem;

TEST(AtomicFileTest, ReplacesContentsWithModeAndLeavesNoTemporaryFiles) {
  TempDir dir;
  ASSERT_TRUE(writeFileAtomically(dir / "config.json", "old"));
  ASSERT_TRUE(writeFileAtomically(dir / "config.json", "new", {.mode = 0600}));
  EXPECT_EQ(readFile(dir / "config.json"), "new");
  EXPECT_EQ(fs::status(dir / "config.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_FALSE(writeFileAtomically(dir / "missing/config.json", "x"));
}

TEST(AtomicFileTest, KilledWritersNeverLeaveAPartialFile) {
  TempDir dir;
  const std::string big(1 << 20, 'a'), other(1 << 20, 'b');
  ASSERT_TRUE(writeFileAtomically(dir / "f", big));
  for (int round = 0; round < 20; ++round) {
    const pid_t child = fork();
    if (child == 0) {
      for (;;) (void)writeFileAtomically(dir / "f", round % 2 ? big : other);
    }
    usleep(2000 + round * 500);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    const auto contents = readFile(dir / "f");
    ASSERT_EQ(contents.size(), big.size());
    EXPECT_TRUE(contents == big || contents == other);
  }
}

TEST(AtomicFileTest, MoveNeverReplacesAnExistingFile) {
  TempDir dir;
  testing_support::writeFile(dir / "a", "a");
  testing_support::writeFile(dir / "b", "b");
  auto refused = moveWithoutReplacing(dir / "a", dir / "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::file_exists);
  EXPECT_EQ(readFile(dir / "b"), "b");
  EXPECT_TRUE(moveWithoutReplacing(dir / "a", dir / "c"));
  EXPECT_EQ(readFile(dir / "c"), "a");
}

TEST(AtomicFileTest, MoveToANewNameCopiesAcrossFileSystemsWithoutFollowingALinkThere) {
  TempDir dir;
  std::error_code ignored;
  if (!fs::is_directory("/dev/shm", ignored)) GTEST_SKIP() << "no second file system at /dev/shm";
  const fs::path other = fs::path("/dev/shm") / ("zvmove-" + std::to_string(::getpid()));
  fs::create_directories(other);
  testing_support::writeFile(other / "archive", std::string(200000, 'a'));
  ::chmod((other / "archive").c_str(), 0640);
  testing_support::writeFile(other / "second", "second");
  fs::create_symlink(dir / "target", dir / "linked");

  EXPECT_TRUE(moveToNewName(other / "archive", dir / "moved"));
  EXPECT_EQ(readFile(dir / "moved"), std::string(200000, 'a'));
  EXPECT_EQ(fs::status(dir / "moved").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_FALSE(fs::exists(other / "archive"));

  auto refused = moveToNewName(other / "second", dir / "linked");
  EXPECT_FALSE(refused);
  EXPECT_FALSE(fs::exists(dir / "target"));
  EXPECT_TRUE(fs::exists(other / "second"));
  fs::remove_all(other);
}

TEST(AtomicFileTest, SafeReadRefusesLinksWhenAskedAndCapsSize) {
  TempDir dir;
  testing_support::writeFile(dir / "real", "secret");
  fs::create_symlink(dir / "real", dir / "link");
  EXPECT_EQ(readWholeFile(dir / "link").value(), "secret");
  EXPECT_FALSE(readWholeFile(dir / "link", {.followLinks = false}));
  EXPECT_FALSE(readWholeFile(dir / "real", {.maxBytes = 3}));
  EXPECT_FALSE(readWholeFile(dir.path()));
}
