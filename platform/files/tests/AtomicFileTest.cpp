#include <gtest/gtest.h>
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

TEST(AtomicFileTest, SafeReadRefusesLinksWhenAskedAndCapsSize) {
  TempDir dir;
  testing_support::writeFile(dir / "real", "secret");
  fs::create_symlink(dir / "real", dir / "link");
  EXPECT_EQ(readWholeFile(dir / "link").value(), "secret");
  EXPECT_FALSE(readWholeFile(dir / "link", {.followLinks = false}));
  EXPECT_FALSE(readWholeFile(dir / "real", {.maxBytes = 3}));
  EXPECT_FALSE(readWholeFile(dir.path()));
}
