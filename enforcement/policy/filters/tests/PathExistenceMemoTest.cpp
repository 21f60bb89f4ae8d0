#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "enforcement/policy/filters/FilterFacts.h"
#include "enforcement/policy/filters/PathExistenceMemo.h"
#include "testing/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

bool statSaysExists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

class PathExistenceMemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::writeFile(dir / "file", "x");
    testing_support::writeFile(dir / "gonefile", "x");
    fs::create_directories(dir / "folder/inner");
    fs::create_symlink(dir / "folder", dir / "link-to-folder");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
  }
  std::string at(const std::string& relative) const { return (dir.path() / relative).string(); }

  testing_support::TempDir dir;
};

// In any order of asking, every answer is the file system's own.
TEST_F(PathExistenceMemoTest, AnswersEqualTheFileSystemsInAnyOrder) {
  const std::vector<std::string> paths = {
      at("file"),
      at("folder"),
      at("folder/inner"),
      at("folder/inner/"),
      at("folder//inner"),
      at("folder/missing"),
      at("folder/missing/x"),
      at("link-to-folder/inner"),
      at("link-to-folder/missing/x"),
      at("dangling"),
      at("dangling/x"),
      at("file/x"),
      at("file/x/y"),
      at("gone"),
      at("gone/"),
      at("gone/deeper/x"),
      at("gone/y"),
      at("gonefile"),
      at("gone/../file"),
      at("folder/../file"),
      at("folder/missing/../../file"),
      dir.path().string(),
      "/",
      "",
      "no-such-relative-folder/x",
  };
  auto order = paths;
  for (int turn = 0; turn < 3; ++turn) {
    if (turn == 1) std::reverse(order.begin(), order.end());
    if (turn == 2) std::rotate(order.begin(), order.begin() + 11, order.end());
    qel::PathExistenceMemo memo;
    for (const auto& path : order) {
      EXPECT_EQ(memo.exists(path), statSaysExists(path)) << "turn " << turn << ": " << path;
      // Asked again, the same answer from memory.
      const auto lookups = memo.lookups();
      EXPECT_EQ(memo.exists(path), statSaysExists(path)) << path;
      EXPECT_EQ(memo.lookups(), lookups) << path;
    }
  }
}

// Paths under a missing folder are answered from memory: the file system is asked for the
// first one and the folders above it, not for the others.
TEST_F(PathExistenceMemoTest, PathsUnderAMissingFolderCostOneLookupOfTheFolder) {
  qel::PathExistenceMemo memo;
  for (int i = 0; i < 40; ++i) EXPECT_FALSE(memo.exists(at("gone/deeper/x-" + std::to_string(i))));
  // The path, "gone/deeper", "gone", and the existing folder where the climb stopped.
  EXPECT_EQ(memo.lookups(), 4u);
  EXPECT_FALSE(memo.exists(at("gone/other/y")));
  EXPECT_EQ(memo.lookups(), 4u);
  // A folder that exists answers for nothing under it.
  EXPECT_FALSE(memo.exists(at("folder/a")));
  EXPECT_FALSE(memo.exists(at("folder/b")));
  EXPECT_EQ(memo.lookups(), 7u);
}

// Each evaluation asks anew: a folder and file created after one evaluation found them missing
// are seen by the next, and seen gone again after their removal.
TEST_F(PathExistenceMemoTest, AFolderCreatedBetweenTwoEvaluationsIsSeenByTheSecond) {
  const auto marker = at("later/marker");
  const auto sibling = at("later/sibling");
  const auto askedInAnEvaluation = [&] {
    const qel::FilterFacts::Scope evaluation;
    return std::pair(qel::FilterFacts::pathExists(sibling), qel::FilterFacts::pathExists(marker));
  };
  EXPECT_EQ(askedInAnEvaluation(), std::pair(false, false));
  testing_support::writeFile(marker, "x");
  EXPECT_EQ(askedInAnEvaluation(), std::pair(false, true));
  fs::remove_all(at("later"));
  EXPECT_EQ(askedInAnEvaluation(), std::pair(false, false));
  // Without an evaluation, the file system is asked every time.
  testing_support::writeFile(sibling, "x");
  EXPECT_TRUE(qel::FilterFacts::pathExists(sibling));
}

}  // namespace
