/*
 * Exercises atomic writes, moves, guarded whole-file reads and the removal of abandoned temporary
 * files against real files in a fresh folder per test. Crash behaviour is tested with forked
 * children that are killed in the middle of their work, and ownership of temporary files with pids
 * that are gone, unreaped or still running. Tests that need a second file system or root skip
 * themselves, or skip their last part, where these are lacking.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "platform/files/AtomicFile.h"
#include "platform/files/RegularFile.h"
#include "platform/plist/PropertyList.h"
#include "platform/process/ProcStat.h"
#include "testing/support/FifoAtPath.h"
#include "testing/support/TempDir.h"

using namespace platform;
using testing_support::FifoAtPath;
using testing_support::readFile;
using testing_support::TempDir;
namespace fs = std::filesystem;

// The second write must change the mode as well as the contents. Counting one folder entry shows
// that neither write left its temporary file, and the last line that a missing parent folder is an
// error and is not made.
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
  // Both texts are 1 MiB, so a size check finds a cut-off file whichever one was being written,
  // and the comparison finds a mixture of the two.
  const std::string big(1 << 20, 'a'), other(1 << 20, 'b');
  ASSERT_TRUE(writeFileAtomically(dir / "f", big));
  for (int round = 0; round < 20; ++round) {
    const pid_t child = fork();
    if (child == 0) {
      for (;;) (void)writeFileAtomically(dir / "f", round % 2 ? big : other);
    }
    // The kill comes 2 ms after the fork in the first round and 11.5 ms in the last, so that it
    // lands at different points of a write.
    usleep(2000 + round * 500);
    kill(child, SIGKILL);
    // The child must be gone before the file is read; otherwise it could still replace it between
    // the two checks.
    waitpid(child, nullptr, 0);
    const auto contents = readFile(dir / "f");
    ASSERT_EQ(contents.size(), big.size());
    EXPECT_TRUE(contents == big || contents == other);
  }
}

// The refusal has to carry file_exists, as callers can tell a taken name from other failures only
// by the error. The move to the free name "c" shows that the same source was left usable.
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
  // The link dangles on purpose: a copy that followed it would create "target", which is checked
  // below.
  fs::create_symlink(dir / "target", dir / "linked");

  EXPECT_TRUE(moveToNewName(other / "archive", dir / "moved"));
  EXPECT_EQ(readFile(dir / "moved"), std::string(200000, 'a'));
  // 0640 has to survive the copy, which makes a new file instead of renaming the old one.
  EXPECT_EQ(fs::status(dir / "moved").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_FALSE(fs::exists(other / "archive"));

  // After a refused move the source must still be there, or its only copy would be lost. These are
  // EXPECTs so that the folder in /dev/shm is removed even when one fails.
  auto refused = moveToNewName(other / "second", dir / "linked");
  EXPECT_FALSE(refused);
  EXPECT_FALSE(fs::exists(dir / "target"));
  EXPECT_TRUE(fs::exists(other / "second"));
  fs::remove_all(other);
}

// Links are followed by default and refused only on request. The cap of 3 bytes against the 6 of
// "secret" must give an error, not the first 3 bytes, and a folder is no file to read.
TEST(AtomicFileTest, SafeReadRefusesLinksWhenAskedAndCapsSize) {
  TempDir dir;
  testing_support::writeFile(dir / "real", "secret");
  fs::create_symlink(dir / "real", dir / "link");
  EXPECT_EQ(readWholeFile(dir / "link").value(), "secret");
  EXPECT_FALSE(readWholeFile(dir / "link", {.followLinks = false}));
  EXPECT_FALSE(readWholeFile(dir / "real", {.maxBytes = 3}));
  EXPECT_FALSE(readWholeFile(dir.path()));
}

// The first move yields "config.unreadable"; with that taken, the second yields
// "config.unreadable-2", so numbering starts at 2. Both earlier contents are read back to show
// that neither was overwritten, and a source that is missing is reported as such.
TEST(AtomicFileTest, MoveAsideTakesTheFirstFreeNameAndNeverReplacesOne) {
  TempDir dir;
  testing_support::writeFile(dir / "config", "first");
  auto first = moveAside(dir / "config", "unreadable");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, dir / "config.unreadable");
  testing_support::writeFile(dir / "config", "second");
  auto second = moveAside(dir / "config", "unreadable");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, dir / "config.unreadable-2");
  EXPECT_EQ(readFile(dir / "config.unreadable"), "first");
  EXPECT_EQ(readFile(dir / "config.unreadable-2"), "second");
  auto missing = moveAside(dir / "config", "unreadable");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(AtomicFileTest, OnlyTemporaryFilesOfWritersThatNoLongerRunAreRemoved) {
  TempDir dir;
  const pid_t gone = fork();
  if (gone == 0) ::_exit(0);
  // Once reaped, the child's pid names no process, which makes it a dead writer's pid for the
  // names below.
  waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone);
  const std::string own = std::to_string(::getpid());
  // Killed and not yet reaped: it writes no more either.
  const pid_t zombie = fork();
  if (zombie == 0) ::_exit(0);
  siginfo_t info{};
  // WNOWAIT waits for the child to end but leaves it unreaped, so its pid still exists as a zombie
  // during the removal.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases = {
      {".config.json.tmp-" + dead + "-12345", true},
      {".other.tmp-" + dead + "-1", true},
      {".config.json.tmp-" + std::to_string(zombie) + "-9", true},
      // An earlier process's with our pid: this one names its files by start and boot.
      {".config.json.tmp-" + own + "-12345", true},
      {".config.json.tmp-1-12345", false},            // nor has process 1 ended
      {"config.json.tmp-" + dead + "-12345", false},  // not a hidden temporary name
      {".config.json.tmp-" + dead + "-", false},
      {".config.json.tmp-x" + dead + "-1", false},
      {".tmp-" + dead + "-1", false},
      {"config.json", false},
  };
  for (const auto& c : cases) testing_support::writeFile(dir / c.name, "partial");
  // A folder and a link with fitting names and a dead pid must stay too: only regular files are
  // removed.
  fs::create_directories(dir / (".folder.tmp-" + dead + "-7"));
  fs::create_symlink(dir / "config.json", dir / (".link.tmp-" + dead + "-7"));

  auto removed = removeAbandonedTemporaryFiles(dir.path());
  // The zombie may be reaped only after the removal has seen it, and is reaped before the
  // assertion so that a failure does not leave it behind.
  waitpid(zombie, nullptr, 0);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, 4u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(dir / (".folder.tmp-" + dead + "-7")));
  EXPECT_TRUE(fs::is_symlink(dir / (".link.tmp-" + dead + "-7")));
  EXPECT_FALSE(removeAbandonedTemporaryFiles(dir / "missing"));
}

// A pid is given again, to this process after a reboot with the same start order or to any
// other: the writer's start time and boot tell its file from a live writer's.
TEST(AtomicFileTest, AWritersFileGoesWhenItsPidNowNamesAnotherProcessOrBoot) {
  TempDir dir;
  // Gives 0 when the stat entry cannot be read or parsed. The test insists that its own start time
  // is not 0, as the names built from it would otherwise stand for no real process.
  const auto startOf = [](pid_t pid) {
    const auto text = readProcEntry(pid, "stat");
    const auto stat = text ? parseProcStat(*text) : std::nullopt;
    return stat ? stat->startTime : 0;
  };
  auto boot = readFile("/proc/sys/kernel/random/boot_id");
  // The kernel prints the id with four hyphens and a newline; 32 hex digits remain.
  std::erase_if(boot, [](char c) { return c == '-' || c == '\n'; });
  ASSERT_EQ(boot.size(), 32u);
  auto otherBoot = boot;
  // Changing one digit to another keeps the name well formed, so only the boot differs.
  otherBoot[0] = otherBoot[0] == '0' ? '1' : '0';
  const auto own = std::to_string(::getpid());
  const auto ownStart = startOf(::getpid());
  const auto firstStart = startOf(1);
  ASSERT_NE(ownStart, 0u);
  const auto name = [](const std::string& pid, unsigned long long start, const std::string& b) {
    return ".identity-ab.pem.tmp-" + pid + "-" + std::to_string(start) + "-" + b + "-42";
  };
  struct Case {
    std::string name;
    bool removed;
  };
  // Four names are well formed but have a start time or boot that does not match the running
  // process, hence the count of 4. The last three have a boot id of 31 digits, one with a "G" in
  // it, and none at all; a name that cannot be read as a writer's is left alone.
  const std::vector<Case> cases = {
      {name(own, ownStart, boot), false},            // this process, still writing
      {name("1", firstStart, boot), false},          // process 1, still running
      {name(own, ownStart + 1, boot), true},         // our pid, another process's
      {name(own, ownStart, otherBoot), true},        // our pid and start, of another boot
      {name("1", firstStart + 1, boot), true},       // process 1's pid, another process's
      {name("1", firstStart, otherBoot), true},      // another boot's process 1
      {name(own, ownStart, boot.substr(1)), false},  // no writer's name
      {name(own, ownStart, "G" + boot.substr(1)), false},
      {".identity-ab.pem.tmp-" + own + "-" + std::to_string(ownStart) + "-42", false},
  };
  for (const auto& c : cases) testing_support::writeFile(dir / c.name, "private key");

  auto removed = removeAbandonedTemporaryFiles(dir.path());
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, 4u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
}

TEST(AtomicFileTest, AWriterKilledMidSaveLeavesATemporaryFileThatIsThenRemoved) {
  TempDir dir;
  const std::string big(8 << 20, 'a');
  ASSERT_TRUE(writeFileAtomically(dir / "f", big));
  bool leftOne = false;
  // The kill moves from 3 ms to at most 30.3 ms over 40 rounds, and the loop ends with the first
  // round that left a temporary file. Whether a kill hits a write is up to timing, so a run
  // without a hit is skipped, not failed.
  for (int round = 0; round < 40 && !leftOne; ++round) {
    const pid_t child = fork();
    if (child == 0) {
      for (;;) (void)writeFileAtomically(dir / "f", big);
    }
    usleep(3000 + round * 700);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    for (const auto& entry : fs::directory_iterator(dir.path()))
      leftOne = leftOne || entry.path().filename() != "f";
    // The child has been reaped by now, so its pid no longer protects its file. One remaining
    // entry means that "f" itself was kept.
    ASSERT_TRUE(removeAbandonedTemporaryFiles(dir.path()));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
  if (!leftOne) GTEST_SKIP() << "no kill landed inside a write";
}

// Every whole-file reader of a path that a scan or a user may have put something at answers a
// FIFO there with an error at once.
TEST(AtomicFileTest, ReadersRefuseAFifoWithoutWaiting) {
  TempDir dir;
  // Opening a FIFO for reading normally waits for a writer, so a reader that did not guard against
  // it would hang here.
  FifoAtPath fifo(dir / "fifo");
  struct Case {
    const char* name;
    std::function<bool()> refused;
  };
  const Case cases[] = {
      {"whole file", [&] { return !readWholeFile(fifo.path()); }},
      {"whole file, no links", [&] { return !readWholeFile(fifo.path(), {.followLinks = false}); }},
      {"whole trusted file",
       [&] { return !readWholeFile(fifo.path(), {.trustedOwnerOnly = true}); }},
      {"property list", [&] { return !readPropertyListFile(fifo.path()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool refused = false;
    // Promptness and refusal are separate checks: a reader that came back at once with empty
    // contents would pass the first and fail the second.
    EXPECT_TRUE(fifo.returnsPromptly([&] { refused = c.refused(); }));
    EXPECT_TRUE(refused);
  }
}

// Within one file system a FIFO is simply renamed; across file systems its bytes would be read.
TEST(AtomicFileTest, AFifoIsNeverCopiedAcrossFileSystems) {
  TempDir dir;
  std::error_code ignored;
  if (!fs::is_directory("/dev/shm", ignored)) GTEST_SKIP() << "no second file system at /dev/shm";
  FifoAtPath fifo(fs::path("/dev/shm") / ("zvfifo-" + std::to_string(::getpid())));
  // A default-made expected<void> holds success, so the ASSERT_FALSE below passes only if the move
  // really stored an error.
  std::expected<void, std::error_code> moved;
  EXPECT_TRUE(fifo.returnsPromptly([&] { moved = moveToNewName(fifo.path(), dir / "moved"); }));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), notRegularFileError());
  EXPECT_FALSE(fs::exists(dir / "moved"));
  EXPECT_TRUE(fs::exists(fifo.path()));
}

TEST(AtomicFileTest, ATrustedReadTakesOnlyFilesOfRootOrThisUserThatNobodyElseMayChange) {
  TempDir dir;
  testing_support::writeFile(dir / "own", "contents");
  ::chmod((dir / "own").c_str(), 0644);
  // 0664 lets the group write, which is enough for a refusal; 0644 above does not. The plain read
  // of the same file succeeds, so the refusal comes from the option alone.
  testing_support::writeFile(dir / "shared", "contents");
  ::chmod((dir / "shared").c_str(), 0664);
  EXPECT_EQ(readWholeFile(dir / "own", {.trustedOwnerOnly = true}).value(), "contents");
  EXPECT_EQ(readWholeFile(dir / "shared").value(), "contents");
  auto shared = readWholeFile(dir / "shared", {.trustedOwnerOnly = true});
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error(), std::errc::permission_denied);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  // The mode is still 0644, so only the new owner, neither root nor this user, can be the reason
  // for this refusal.
  ASSERT_EQ(::chown((dir / "own").c_str(), 65534, 65534), 0);
  auto theirs = readWholeFile(dir / "own", {.trustedOwnerOnly = true});
  ASSERT_FALSE(theirs);
  EXPECT_EQ(theirs.error(), std::errc::permission_denied);
}
