/*
 * Checks that a folder held open gives access only to what lies below it and is reached without
 * links. The fixture builds a small tree with one entry of each awkward kind and opens its "home";
 * the tests then read, look up and list by names relative to that. Changing the tree in SetUp
 * affects the expected errors and kinds in the tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>

#include "platform/files/HeldFolder.h"
#include "platform/files/RegularFile.h"
#include "testing/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using platform::HeldFolder;

// "secret" lies beside "home", not in it, so it can be reached only by "..", an absolute path or
// the "manifest" link. "linked" puts a link in the middle of a path, "manifest" one at its end.
class HeldFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::writeFile(dir / "home/profile/prefs", "{}");
    testing_support::writeFile(dir / "secret", "root only");
    fs::create_directory_symlink(dir / "home/profile", dir / "home/linked");
    fs::create_symlink(dir / "secret", dir / "home/profile/manifest");
    ASSERT_EQ(::mkfifo((dir / "home/profile/fifo").c_str(), 0600), 0);
    // Sparse: a gigabyte that costs no disk, refused by its size before a byte is read.
    std::ofstream(dir / "home/profile/huge").close();
    fs::resize_file(dir / "home/profile/huge", 1ull << 30);
    auto opened = HeldFolder::open(dir / "home");
    ASSERT_TRUE(opened) << opened.error().message();
    home.emplace(std::move(*opened));
  }

  testing_support::TempDir dir;
  // Optional because the folder can be opened only after SetUp has built the tree. Being declared
  // after `dir`, it is destroyed before it.
  std::optional<HeldFolder> home;
};

TEST_F(HeldFolderTest, ReadsOnlyRegularFilesReachedWithoutLinksWithinTheCap) {
  // An empty error code marks the one path that may be read. The others are compared by category
  // and value, so a refusal for the wrong reason fails too: "profile/huge" is 1 GiB against a cap
  // of 1 MiB, and paths that lead out are invalid arguments even though the file exists.
  const std::pair<fs::path, std::error_code> cases[] = {
      {"profile/prefs", {}},
      {"linked/prefs", platform::notRegularFileError()},
      {"profile/manifest", platform::notRegularFileError()},
      {"profile/fifo", platform::notRegularFileError()},
      {"profile", platform::notRegularFileError()},
      {"profile/huge", std::make_error_code(std::errc::file_too_large)},
      {"../secret", std::make_error_code(std::errc::invalid_argument)},
      {dir / "secret", std::make_error_code(std::errc::invalid_argument)},
      {"profile/missing", std::make_error_code(std::errc::no_such_file_or_directory)},
  };
  for (const auto& [relative, expected] : cases) {
    const auto text = home->readFile(relative, {.maxBytes = 1 << 20});
    if (!expected) {
      ASSERT_TRUE(text) << relative << ": " << text.error().message();
      EXPECT_EQ(*text, "{}");
    } else {
      ASSERT_FALSE(text) << relative;
      EXPECT_EQ(text.error(), expected) << relative;
    }
  }
  // "{}" is 2 bytes, one over this cap.
  EXPECT_FALSE(home->readFile("profile/prefs", {.maxBytes = 1}));
  EXPECT_FALSE(home->folder("linked"));
  EXPECT_FALSE(home->folder(".."));
  EXPECT_TRUE(home->contains("linked")) << "the link itself is there";
  EXPECT_FALSE(home->contains("linked/prefs"));
}

TEST_F(HeldFolderTest, ReadsOnlyFilesOfTheOwnerAsked) {
  const auto owner = home->owner();
  ASSERT_TRUE(owner);
  EXPECT_TRUE(home->readFile("profile/prefs", {.owner = *owner}));
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
  // Root may read the file whoever owns it, so the refusal can come only from the owner asked for.
  ASSERT_EQ(::chown((dir / "home/profile/prefs").c_str(), *owner + 1, 0), 0);
  const auto refused = home->readFile("profile/prefs", {.owner = *owner});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::make_error_code(std::errc::permission_denied));
}

TEST_F(HeldFolderTest, ListsKindsWithoutFollowingLinksAndCountsWhatTheLimitLeavesOut) {
  for (int i = 0; i < 5; ++i) fs::create_directories(dir / "many" / std::to_string(i));
  fs::create_directories(dir / "many/.hidden");
  const auto many = HeldFolder::open(dir / "many");
  ASSERT_TRUE(many);
  const auto limited = many->list({.limit = 2});
  // Of the six folders, ".hidden" is neither listed nor counted: 2 entries and 3 left out make 5.
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->entries.size(), 2u);
  EXPECT_EQ(limited->leftOut, 3u);
  // A second listing of the same folder starts from the beginning again.
  ASSERT_EQ(many->list()->entries.size(), 5u);

  const auto profile = home->folder("profile");
  ASSERT_TRUE(profile);
  std::map<std::string, HeldFolder::EntryKind> kinds;
  // One map can serve both folders because no name occurs in both.
  for (const HeldFolder* folder : std::initializer_list<const HeldFolder*>{&*home, &*profile}) {
    const auto listing = folder->list();
    ASSERT_TRUE(listing);
    for (const auto& entry : listing->entries) kinds[entry.name] = entry.kind;
  }
  EXPECT_EQ(kinds["profile"], HeldFolder::EntryKind::folder);
  EXPECT_EQ(kinds["linked"], HeldFolder::EntryKind::link);
  EXPECT_EQ(kinds["manifest"], HeldFolder::EntryKind::link);
  EXPECT_EQ(kinds["prefs"], HeldFolder::EntryKind::file);
  EXPECT_EQ(kinds["fifo"], HeldFolder::EntryKind::other);
}

}  // namespace
