/*
 * Exercises AppleArchiver on real folders in a temporary directory and reads the results back with
 * the bsdtar command, which must be installed. The helpers turn a listing or one member's contents
 * into a string, so the tests compare plain text. The cases cover names, mode and links in a
 * filled folder, an empty folder over an old archive, paths that are no folder, and an output name
 * taken by a link.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/config/archive/AppleArchiver.h"
#include "platform/process/CommandRunner.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestRoot.h"

using namespace zv;
using testing_support::writeFile;

namespace {

// The archive's entries as the system's tar lister prints them, one per line.
std::string listing(const std::filesystem::path& archive, bool verbose = false) {
  auto result = platform::runCommand({"bsdtar", verbose ? "-tvf" : "-tf", archive.string()});
  EXPECT_TRUE(result && result->exitedWith(0)) << (result ? result->standardError : result.error());
  return result ? result->standardOutput : "";
}

std::string extracted(const std::filesystem::path& archive, const std::string& member) {
  auto result = platform::runCommand({"bsdtar", "-xOf", archive.string(), member});
  // The marker keeps a failed extraction apart from a member that has no contents, which gives an
  // empty string.
  return result && result->exitedWith(0) ? result->standardOutput : "<failed>";
}

}  // namespace

TEST(AppleArchiverTest, ArchivesTheFoldersContentsWithRelativeNamesNextToIt) {
  testing_support::TempDir dir;
  const auto folder = dir / "logs.logarchive";
  writeFile(folder / "system/zvcored.log", "core entries\n");
  writeFile(folder / "top.txt", "top\n");
  std::filesystem::create_directories(folder / "empty");
  // The target normally has contents, so following the link would show up in the extraction check
  // at the end.
  std::filesystem::create_symlink("/etc/passwd", folder / "link");

  // The added slash checks that the archive still lands beside the folder and not inside it.
  ASSERT_TRUE(AppleArchiver::archiveDirectory(folder.string() + "/"));
  const auto archive = dir / "logs.logarchive.tar.xz";
  ASSERT_TRUE(std::filesystem::is_regular_file(archive));
  struct stat info {};
  ASSERT_EQ(::stat(archive.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  const auto names = listing(archive);
  // The newline ends the match at the end of a listed line, so "system/zvcored.log" cannot satisfy
  // the check for "system/".
  for (const auto* name : {"system/\n", "system/zvcored.log\n", "top.txt\n", "empty/\n", "link\n"})
    EXPECT_NE(names.find(name), std::string::npos) << name << " missing from\n" << names;
  // No absolute path of the packed folder may appear in the stored names.
  EXPECT_EQ(names.find(folder.string()), std::string::npos);
  EXPECT_EQ(extracted(archive, "system/zvcored.log"), "core entries\n");
  // The link is kept as a link: its target's contents are not in the archive.
  EXPECT_NE(listing(archive, true).find("link -> /etc/passwd"), std::string::npos);
  EXPECT_EQ(extracted(archive, "link"), "");
}

TEST(AppleArchiverTest, AnEmptyFolderGivesAnEmptyArchiveAndAnOldArchiveIsReplaced) {
  testing_support::TempDir dir;
  std::filesystem::create_directories(dir / "empty");
  // The old file is far larger than an empty archive: without truncation its size would stay at
  // 100,000 bytes and fail the limit of 1,000.
  writeFile(dir / "empty.tar.xz", std::string(100000, 'x'));
  ASSERT_TRUE(AppleArchiver::archiveDirectory((dir / "empty").string()));
  EXPECT_LT(std::filesystem::file_size(dir / "empty.tar.xz"), 1000u);
  EXPECT_EQ(listing(dir / "empty.tar.xz"), "");
}

TEST(AppleArchiverTest, APathThatIsNoFolderIsAnInvalidValueAndWritesNothing) {
  testing_support::TempDir dir;
  testing_support::LogCapture log;
  writeFile(dir / "file", "x");
  // A regular file and a missing path take the same branch, before any output file is opened.
  for (const auto& path : {dir / "file", dir / "missing"}) {
    auto result = AppleArchiver::archiveDirectory(path.string());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ArchiveError::Code::invalidValue);
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".tar.xz"));
    EXPECT_TRUE(
        log->contains("A path " + path.string() + " doesn't represent a valid directory on disk."));
  }
}

TEST(AppleArchiverTest, AnArchivePathThatCannotBeCreatedIsAnInputOutputError) {
  testing_support::TempDir dir;
  testing_support::LogCapture log;
  std::filesystem::create_directories(dir / "logs");
  // The link dangles: an open that followed it would create "elsewhere", while O_NOFOLLOW makes
  // the open fail and leaves the target absent.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "logs.tar.xz");
  auto result = AppleArchiver::archiveDirectory((dir / "logs").string());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ArchiveError::Code::ioError);
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  EXPECT_TRUE(log->contains("Couldn't create a file stream for a path " +
                            (dir / "logs.tar.xz").string() + "."));
}

TEST(AppleArchiverTest, ArchivePathDropsTrailingSeparators) {
  EXPECT_EQ(AppleArchiver::archivePath("/tmp/x/"), "/tmp/x.tar.xz");
  EXPECT_EQ(AppleArchiver::archivePath("/tmp/x"), "/tmp/x.tar.xz");
  // The new extension is appended, so an existing one such as ".logarchive" is kept.
  EXPECT_EQ(AppleArchiver::archivePath("/tmp/x.logarchive"), "/tmp/x.logarchive.tar.xz");
}
