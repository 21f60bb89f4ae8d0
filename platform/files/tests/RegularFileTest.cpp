/*
 * Checks which paths openRegularFile and openRegularFileBelow accept, and the error code they give
 * for the rest. The first three tests build a tree in a temporary folder and run a table of paths
 * through one call; an empty error code in a row means that the open must succeed. A link that may
 * not be followed, a FIFO, a folder or a device has to give notRegularFileError, a missing file
 * ENOENT. The last test forks, since it needs a process in a session of its own.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/files/HeldFolder.h"
#include "platform/files/RegularFile.h"
#include "testing/support/TempDir.h"

namespace {

TEST(RegularFileTest, OpensOnlyRegularFilesAndNeverBlocks) {
  testing_support::TempDir dir;
  testing_support::writeFile(dir / "file", "bytes");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "file", dir / "link");

  struct Case {
    std::filesystem::path path;
    bool followLinks;
    std::error_code expected;  // empty when the open succeeds
  };
  const Case cases[] = {
      {dir / "file", true, {}},
      {dir / "link", true, {}},
      {dir / "link", false, platform::notRegularFileError()},
      // A FIFO with no writer would block a plain open for ever.
      {dir / "fifo", true, platform::notRegularFileError()},
      {dir.path(), true, platform::notRegularFileError()},
      {"/dev/null", true, platform::notRegularFileError()},
      {dir / "missing", true, std::make_error_code(std::errc::no_such_file_or_directory)},
  };
  for (const auto& [path, followLinks, expected] : cases) {
    auto opened = platform::openRegularFile(path, {.followLinks = followLinks});
    if (!expected) {
      ASSERT_TRUE(opened) << path << ": " << opened.error().message();
      // Both good rows lead to the file holding "bytes", so one byte must come back; an unusable
      // descriptor would give -1.
      char byte = 0;
      EXPECT_EQ(::read(opened->get(), &byte, 1), 1) << path;
    } else {
      // The test ends here on a wrong success, because error() has a meaning only for a failed
      // open.
      ASSERT_FALSE(opened) << path;
      EXPECT_EQ(opened.error(), expected) << path;
    }
  }
  EXPECT_EQ(platform::notRegularFileError().message(), "Not a regular file");
}

TEST(RegularFileTest, FilesBelowAUsersFolderFollowNoLinks) {
  testing_support::TempDir dir;
  const auto home = dir / "home";
  testing_support::writeFile(home / "Library/Preferences/db", "rows");
  testing_support::writeFile(dir / "elsewhere/Preferences/db", "secret");
  std::filesystem::create_directories(home / "Linked");
  // Followed, this link would reach elsewhere/Preferences/db, which exists, so the refusal comes
  // from the link in the middle of the path and not from a missing file.
  std::filesystem::create_directory_symlink(dir / "elsewhere", home / "Linked/Library");
  std::filesystem::create_symlink(home / "Library/Preferences/db",
                                  home / "Library/Preferences/link");
  ASSERT_EQ(::mkfifo((home / "Library/Preferences/fifo").c_str(), 0600), 0);

  // The row with ".." names the same existing file as the first row, so invalid_argument shows
  // that the form of the path is refused before anything is looked up by its result.
  const std::pair<std::filesystem::path, std::error_code> cases[] = {
      {"Library/Preferences/db", {}},
      {"Library/Preferences/link", platform::notRegularFileError()},
      {"Library/Preferences/fifo", platform::notRegularFileError()},
      {"Linked/Library/Preferences/db", platform::notRegularFileError()},
      {"Library/Preferences/../Preferences/db", std::make_error_code(std::errc::invalid_argument)},
      {"Library/Missing/db", std::make_error_code(std::errc::no_such_file_or_directory)},
  };
  for (const auto& [relative, expected] : cases) {
    auto opened = platform::openRegularFileBelow(home, relative);
    if (!expected) {
      EXPECT_TRUE(opened) << relative;
    } else {
      ASSERT_FALSE(opened) << relative;
      EXPECT_EQ(opened.error(), expected) << relative;
    }
  }
}

// A stored canonical path reaches the file it named or nothing: a link put in place of any of
// its folders, or of the file, is refused, as are a FIFO and a device.
TEST(RegularFileTest, ACanonicalPathFollowsNoLinkAnywhere) {
  testing_support::TempDir dir;
  // The temporary folder may itself lie below a link; without the canonical form, noLinkOnPath
  // would then refuse even the plain file.
  const auto base = std::filesystem::canonical(dir.path());
  testing_support::writeFile(base / "real/file", "bytes");
  testing_support::writeFile(base / "secret/file", "secret");
  std::filesystem::create_directory_symlink(base / "secret", base / "linked");
  std::filesystem::create_symlink("/dev/zero", base / "real/zero");
  ASSERT_EQ(::mkfifo((base / "real/fifo").c_str(), 0600), 0);

  const std::pair<std::filesystem::path, std::error_code> cases[] = {
      {base / "real/file", {}},
      {base / "linked/file", platform::notRegularFileError()},
      {base / "real/zero", platform::notRegularFileError()},
      {base / "real/fifo", platform::notRegularFileError()},
      {base / "real/missing", std::make_error_code(std::errc::no_such_file_or_directory)},
  };
  for (const auto& [path, expected] : cases) {
    auto opened = platform::openRegularFile(path, {.noLinkOnPath = true});
    if (!expected) {
      EXPECT_TRUE(opened) << path;
    } else {
      ASSERT_FALSE(opened) << path;
      EXPECT_EQ(opened.error(), expected) << path;
    }
  }
  // The folder call keeps the same rule: "linked" leads to a real folder and is still refused.
  EXPECT_TRUE(platform::HeldFolder::openWithoutLinks(base / "real"));
  EXPECT_FALSE(platform::HeldFolder::openWithoutLinks(base / "linked"));
}

// A process without a controlling terminal that opens a terminal would make it its own; the
// refusal must come without that happening.
TEST(RegularFileTest, ATerminalAtThePathNeverBecomesTheControllingTerminal) {
  // O_NOCTTY keeps the test process itself from taking the new terminal.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
    GTEST_SKIP() << "no pseudo-terminals here";
  // Copied at once, since ptsname returns a buffer that a later call may overwrite.
  const std::string terminal = ::ptsname(master);
  const pid_t child = ::fork();
  if (child == 0) {
    // The child leads a new session without a controlling terminal, the state in which opening a
    // terminal without O_NOCTTY can make it the session's own. It leaves by _exit, so that the
    // parent's exit handlers and buffered output don't run a second time.
    if (::setsid() < 0) ::_exit(10);
    const auto opened = platform::openRegularFile(terminal);
    if (opened || opened.error() != platform::notRegularFileError()) ::_exit(11);
    // /dev/tty stands for the caller's controlling terminal and can't be opened when there is
    // none, so a failed open is the good result here.
    const int controlling = ::open("/dev/tty", O_RDWR | O_NOCTTY);
    ::_exit(controlling < 0 ? 0 : 12);
  }
  int status = 0;
  // The parent waits before it closes the master, because the terminal the child opens by name
  // lasts only as long as that end.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(master);
  // WEXITSTATUS means something only after a normal exit, not for a child ended by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no session, 11: opened, 12: terminal taken";
}

}  // namespace
