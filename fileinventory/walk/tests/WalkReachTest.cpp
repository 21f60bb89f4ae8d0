/*
 * Checks how links resolve against real files: a temporary tree holds a scanned folder, a
 * neighbour outside it and a set of links, and each expected outcome is compared with what the
 * resolver returns. A second resolver rooted at "/" then follows a link the first one refused,
 * showing that the answer depends on the root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <variant>

#include "fileinventory/walk/WalkReach.h"
#include "testing/support/TempDir.h"

using namespace zv::fileinventory;
namespace fs = std::filesystem;
using testing_support::writeFile;

namespace {

using Refusal = WalkReach::Refusal;

// Each link below the scanned folder "root", and what following it gives: a canonical path, or
// why it is not followed.
TEST(WalkReachTest, LinksAreFollowedOnlyToWhatTheWalkCouldReach) {
  const testing_support::TempDir dir("zvreach");
  // Results are canonical, so the expected paths must be too, even if the temporary folder is
  // itself reached through a link.
  const auto tree = fs::canonical(dir.path());
  const auto root = tree / "root";
  writeFile(root / "file.txt", "file");
  writeFile(root / "sub/target.txt", "target");
  fs::create_directories(root / "sub/folder");
  // Nothing ever writes to this FIFO; following it must not wait, which holds because the resolver
  // opens with O_PATH.
  ASSERT_EQ(::mkfifo((root / "sub/fifo").c_str(), 0600), 0);
  writeFile(tree / "outside/shadow", "secret");
  // Lies outside the root but points into it: what counts is where the resolution ends, not what
  // it passes through.
  fs::create_symlink(root / "file.txt", tree / "outside/back-in");
  const std::vector<std::pair<std::string, std::string>> links = {
      {"relative", "sub/target.txt"},
      {"absolute", (root / "sub/target.txt").string()},
      {"chain", "relative"},
      {"up-and-in", "../root/./sub//target.txt"},
      {"folder", "sub/folder"},
      {"fifo", "sub/fifo"},
      {"out", "../outside/shadow"},
      {"out-chain", "out"},
      {"out-and-back", "../outside/back-in"},
      {"loop-a", "loop-b"},
      {"loop-b", "loop-a"},
      {"dangling", "missing"},
      {"through-a-file", "file.txt/x"},
      // /proc is a mount the walk never enters, whatever lies behind it.
      {"through-proc", "/proc/self/root" + (root / "file.txt").string()},
      {"to-root", "."},
  };
  // A link can be made before its target exists, so the order of the list does not matter, even
  // for the loop.
  for (const auto& [name, target] : links) fs::create_symlink(target, root / name);

  // With no fixed volumes, the mounts that may be entered are those the root itself lies in.
  const FixedVolumes volumes(std::vector<platform::Volume>{});
  // The constructor strips the trailing slash; if it stayed, the check for a '/' right after the
  // root's text would refuse every path below it.
  const WalkReach reach(volumes, root.string() + "/");
  // The loop ends as unresolved at its 41st link, one past the limit of 40. The path through
  // file.txt fails because "x" is still pending when a regular file is reached.
  const std::vector<std::pair<std::string, std::variant<fs::path, Refusal>>> expected = {
      {"relative", root / "sub/target.txt"},  {"absolute", root / "sub/target.txt"},
      {"chain", root / "sub/target.txt"},     {"up-and-in", root / "sub/target.txt"},
      {"folder", root / "sub/folder"},        {"fifo", root / "sub/fifo"},
      {"out", Refusal::beyondReach},          {"out-chain", Refusal::beyondReach},
      {"out-and-back", root / "file.txt"},    {"loop-a", Refusal::unresolved},
      {"dangling", Refusal::unresolved},      {"through-a-file", Refusal::unresolved},
      {"through-proc", Refusal::beyondReach}, {"to-root", root},
  };
  for (const auto& [name, outcome] : expected) {
    const auto followed = reach.follow(root / name);
    if (const auto* path = std::get_if<fs::path>(&outcome)) {
      ASSERT_TRUE(followed) << name;
      EXPECT_EQ(followed->path, *path) << name;
      struct stat status {};
      // The expected path is canonical, so lstat sees the target itself, and an equal inode shows
      // that the returned status is not the link's.
      ASSERT_EQ(::lstat(path->c_str(), &status), 0) << name;
      EXPECT_EQ(followed->status.st_ino, status.st_ino) << name;
      EXPECT_EQ(followed->status.st_mode, status.st_mode) << name;
    } else {
      ASSERT_FALSE(followed) << name << " gave " << followed->path;
      EXPECT_EQ(followed.error(), std::get<Refusal>(outcome)) << name;
    }
  }

  // A walk of "/" reaches what lies on the same file system (where the temporary folder is
  // another mount, a memory file system, it is beyond that walk too).
  struct stat top {
  }, here{};
  ASSERT_EQ(::stat("/", &top), 0);
  ASSERT_EQ(::stat(tree.c_str(), &here), 0);
  // On another device, resolution would stop at the mount in between and the link would rightly be
  // refused.
  if (top.st_dev != here.st_dev) return;
  const WalkReach everything(volumes, "/");
  const auto out = everything.follow(root / "out");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->path, tree / "outside/shadow");
}

}  // namespace
