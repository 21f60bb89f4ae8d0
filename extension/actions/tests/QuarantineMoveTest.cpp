/*
 * Tests the move into quarantine directly, without an applier or a policy. A source consists of a
 * path, the program's path inside a bundle (empty for a plain file) and the vnode id of the
 * evaluated program; the move yields the new path or an error text. Tests take the id before the
 * move, then check both ends: the source gone or untouched, the destination owned by root with
 * mode 0700 or absent. The last test covers the making of the folder itself.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "extension/actions/QuarantineMove.h"
#include "testing/support/ScratchTmpfs.h"
#include "testing/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using qel::QuarantineMove;
using testing_support::readFile;
using testing_support::writeFile;

struct stat statOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

// Computes the id the same way for every source, from lstat, so the id of a link is the link's own
// and not that of its target.
std::uint64_t vnodeOf(const fs::path& path) {
  const auto status = statOf(path);
  return QuarantineMove::vnodeIdOf(status.st_dev, status.st_ino);
}

// A user's program: owned by someone else, readable and runnable by all.
fs::path program(const fs::path& file, const std::string& text = "#!/bin/sh\necho hi\n") {
  // Callers pass paths whose folders do not exist yet and leave it to writeFile to make them.
  writeFile(file, text);
  fs::permissions(file, fs::perms(0755));
  EXPECT_EQ(::chown(file.c_str(), 1501, 20), 0);
  return file;
}

// An application bundle with its program, a resource and a link to a system file.
fs::path bundle(const fs::path& folder) {
  // The program alone is given to user 1501; the folders and the plist stay with the user running
  // the test.
  program(folder / "Contents/MacOS/Tool");
  writeFile(folder / "Contents/Info.plist", "<plist/>");
  // The target is absolute and lies outside the bundle, so a copy that followed the link would
  // bring in the system file's contents instead of a link.
  fs::create_symlink("/etc/hostname", folder / "Contents/host");
  return folder;
}

void expectRootsAlone(const fs::path& item) {
  const auto status = statOf(item);
  EXPECT_EQ(status.st_uid, 0u) << item;
  EXPECT_EQ(status.st_mode & 07777, 0700u) << item;
}

class QuarantineMoveTest : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "Skipped: moving into quarantine sets owner 0 (root only).";
    // The moves start from an existing folder; making one is ensureFolder's part and has its own
    // test.
    fs::create_directories(quarantine);
  }

  testing_support::TempDir dir{"quarantine"};
  // Built from dir, so it must stay declared after it.
  fs::path quarantine = dir / "q";
};

TEST_F(QuarantineMoveTest, ProgramsAndBundlesMoveUnderTheirNewNameAsRootsAlone) {
  const auto file = program(dir / "Downloads/tool");
  // The middle field is empty because the source path is itself the program.
  auto moved = QuarantineMove::move({file, {}, vnodeOf(file)}, quarantine, "1.500000-tool");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, quarantine / "1.500000-tool");
  EXPECT_FALSE(fs::exists(file));
  expectRootsAlone(*moved);
  EXPECT_EQ(readFile(*moved), "#!/bin/sh\necho hi\n");

  const auto app = bundle(dir / "Applications/Tool.app");
  // Taken before the move, since the path is gone afterwards. A rename within one file system
  // keeps the inode, so the same id must be found at the new place.
  const auto vnode = vnodeOf(app / "Contents/MacOS/Tool");
  // The folder is what moves, but the id checked is that of the program inside it.
  moved = QuarantineMove::move({app, "Contents/MacOS/Tool", vnode}, quarantine, "2.0-Tool.app");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_FALSE(fs::exists(app));
  expectRootsAlone(*moved);
  // Only the top item changes; what it holds keeps its owner.
  EXPECT_EQ(statOf(*moved / "Contents/MacOS/Tool").st_uid, 1501u);
  EXPECT_EQ(vnodeOf(*moved / "Contents/MacOS/Tool"), vnode);
}

TEST_F(QuarantineMoveTest, NothingButTheEvaluatedObjectIsEverMoved) {
  // A system file and a folder of links that reaches it.
  const auto system = program(dir / "sys/passwd", "root:x:0:0\n");
  // Through this link apps/passwd reaches the real file and its id matches, so the link on the way
  // is the one reason left to refuse it.
  fs::create_directory_symlink(dir / "sys", dir / "apps");
  const auto existing = program(quarantine / "taken");
  const auto file = program(dir / "Downloads/tool");
  const auto app = bundle(dir / "Applications/Tool.app");

  // Each case is meant to fail for a single reason. The two bad destination names, for instance,
  // come with a valid source, and the missing source has an arbitrary id because reading it fails
  // first.
  struct Case {
    const char* name;
    QuarantineMove::Source source;
    std::string destination;
    // A part of the expected message, not the whole text.
    std::string error;
  } const cases[] = {
      {"a folder on the way is a link",
       {dir / "apps/passwd", {}, vnodeOf(system)},
       "x",
       "without following links"},
      {"the name now holds another file",
       {file, {}, vnodeOf(system)},
       "x",
       "no longer the evaluated file"},
      {"the bundle no longer holds the program",
       {app, "Contents/MacOS/Tool", vnodeOf(file)},
       "x",
       "no longer the evaluated program"},
      {"a link inside the bundle to the program",
       {app, "Contents/host", vnodeOf("/etc/hostname")},
       "x",
       "no longer the evaluated program"},
      {"a name in quarantine is never replaced", {file, {}, vnodeOf(file)}, "taken", "File exists"},
      {"a name with a folder in it", {file, {}, vnodeOf(file)}, "../x", "cannot name an item"},
      {"a program that is a folder", {app, {}, vnodeOf(app)}, "x", "not a regular file"},
      {"a missing source", {dir / "Downloads/gone", {}, 1}, "x", "Cannot read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto moved = QuarantineMove::move(c.source, quarantine, c.destination);
    // The streamed value is evaluated only when the assertion fails, which is when moved does hold
    // a path.
    ASSERT_FALSE(moved) << *moved;
    EXPECT_NE(moved.error().find(c.error), std::string::npos) << moved.error();
  }
  EXPECT_EQ(readFile(system), "root:x:0:0\n");
  // A refused move must not have changed owner or mode on its way to the refusal.
  EXPECT_EQ(statOf(system).st_mode & 07777, 0755u);
  EXPECT_EQ(statOf(existing).st_uid, 1501u);
  // Several cases share this file and bundle, so each refusal has to leave them in place for the
  // next.
  EXPECT_TRUE(fs::exists(file) && fs::exists(app / "Contents/MacOS/Tool"));
  EXPECT_FALSE(fs::exists(quarantine / "x"));
}

// Two names share one inode here, so setting owner and mode on it would change the system program
// too. The quarantined item therefore has to be a new file.
TEST_F(QuarantineMoveTest, AProgramWithOtherNamesIsCopiedAndTheOtherNamesKeepTheirMode) {
  const auto system = program(dir / "sys/sudo");
  const auto link = dir / "Downloads/sudo";
  fs::create_directories(link.parent_path());
  fs::create_hard_link(system, link);
  const auto moved = QuarantineMove::move({link, {}, vnodeOf(link)}, quarantine, "3.0-sudo");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_FALSE(fs::exists(link));
  expectRootsAlone(*moved);
  EXPECT_EQ(readFile(*moved), readFile(system));
  const auto kept = statOf(system);
  EXPECT_EQ(kept.st_uid, 1501u);
  EXPECT_EQ(kept.st_mode & 07777, 0755u);
  // The count was 2 with the link. It is 1 now because the link was removed and the item in
  // quarantine is a separate inode; a plain rename would have left it at 2.
  EXPECT_EQ(kept.st_nlink, 1u);
}

// A rename can't cross file systems, so the item has to be copied and the source removed
// afterwards.
TEST_F(QuarantineMoveTest, AcrossFileSystemsItemsAreCopiedWithoutFollowingLinksThenRemoved) {
  auto scratch = testing_support::ScratchTmpfs::mount();
  if (!scratch) GTEST_SKIP() << "Skipped: no tmpfs for a second file system: " << scratch.error();
  const auto app = bundle((*scratch)->path() / "Tool.app");
  // Nested folders show that the copy goes down more than one level.
  fs::create_directories(app / "Contents/Resources/deep/er");
  writeFile(app / "Contents/Resources/deep/er/data", "data");
  const auto file = program((*scratch)->path() / "tool");

  auto moved =
      QuarantineMove::move({app, "Contents/MacOS/Tool", vnodeOf(app / "Contents/MacOS/Tool")},
                           quarantine, "4.0-Tool.app");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_FALSE(fs::exists(app));
  expectRootsAlone(*moved);
  // The link must arrive as a link with its target text unchanged.
  EXPECT_TRUE(fs::is_symlink(*moved / "Contents/host"));
  EXPECT_EQ(fs::read_symlink(*moved / "Contents/host"), "/etc/hostname");
  EXPECT_EQ(readFile(*moved / "Contents/Resources/deep/er/data"), "data");
  EXPECT_EQ(readFile(*moved / "Contents/MacOS/Tool"), "#!/bin/sh\necho hi\n");

  moved = QuarantineMove::move({file, {}, vnodeOf(file)}, quarantine, "5.0-tool");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_FALSE(fs::exists(file));
  expectRootsAlone(*moved);
  // No half-made copies are left behind.
  for (const auto& entry : fs::directory_iterator(quarantine))
    EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos);
}

TEST_F(QuarantineMoveTest, FoldersAreMadeWithTheirParentsAndTheDefaultOneIsRootsAlone) {
  const auto folder = dir / "usr/local/velmora/quarantine";
  ASSERT_TRUE(QuarantineMove::ensureFolder(folder, true));
  expectRootsAlone(folder);
  // The parents made along the way keep the usual mode; the closed mode applies to the last
  // folder.
  EXPECT_EQ(statOf(folder.parent_path()).st_mode & 07777, 0755u);
  // An existing default folder that others could enter is closed again.
  fs::permissions(folder, fs::perms(0777));
  ASSERT_TRUE(QuarantineMove::ensureFolder(folder, true));
  expectRootsAlone(folder);
  // A configured folder keeps the usual mode.
  ASSERT_TRUE(QuarantineMove::ensureFolder(dir / "Library/Quarantine", false));
  EXPECT_EQ(statOf(dir / "Library/Quarantine").st_mode & 07777, 0755u);

  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "linked");
  // The folder would be made on the far side of the link, so the call must fail before it creates
  // anything there.
  const auto refused = QuarantineMove::ensureFolder(dir / "linked/quarantine", true);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("without following links"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "elsewhere/quarantine"));
}

}  // namespace
