/*
 * Exercises the property-list rights database on real files in temporary folders. The tests follow
 * a database from a missing file through its first write and last removal, then feed it damaged
 * files that must be reported and left alone, and finally let several threads write at once. They
 * check file modes and raw bytes as well as returned statuses, since what stays on disk is part of
 * the contract.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

#include "platform/authorization/AuthorizationStatus.h"
#include "platform/authorization/linux/PlistAuthorizationDatabase.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestRoot.h"

namespace {

using platform::AuthorizationStatus;
using platform::PlistAuthorizationDatabase;
using Definition = platform::AuthorizationDatabase::Definition;

// Mixes a string, an array and an integer, so comparing it after a read covers the round trip of
// all three.
const Definition kRule{
    {"class", "rule"}, {"rule", platform::PlistValue::Array{"default"}}, {"version", 0}};

// The test root comes first because the database resolves its logical path while it is being
// constructed.
TEST(PlistAuthorizationDatabaseTest, AMissingFileIsAnEmptyDatabaseUntilTheFirstWrite) {
  testing_support::TestRoot root;
  PlistAuthorizationDatabase database;
  EXPECT_EQ(database.file(), root / std::string(PlistAuthorizationDatabase::kLogicalPath));
  EXPECT_EQ(database.rightGet("a.b").error(), AuthorizationStatus::RightNotFound);
  EXPECT_EQ(database.rightRemove("a.b"), AuthorizationStatus::RightNotFound);
  EXPECT_EQ(database.unreadable(), std::nullopt);
  // The failed removal has already created and locked the folder, but an edit that does not end in
  // Success is not saved, so there is still no file.
  EXPECT_FALSE(std::filesystem::exists(database.file()));
  EXPECT_EQ(database.rightSet("", kRule), AuthorizationStatus::InvalidRight);

  ASSERT_EQ(database.rightSet("a.b", kRule), AuthorizationStatus::Success);
  EXPECT_EQ(database.rightGet("a.b").value(), kRule);
  // Numbers stay integers, not booleans.
  EXPECT_NE(testing_support::readFile(database.file()).find("<integer>0</integer>"),
            std::string::npos);

  struct stat file {
  }, folder{};
  ASSERT_EQ(::stat(database.file().c_str(), &file), 0);
  ASSERT_EQ(::stat(database.file().parent_path().c_str(), &folder), 0);
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  // The folder gets mode 0700 only when a change creates it; one that already exists keeps its
  // mode.
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  if (::geteuid() == 0) {
    EXPECT_EQ(file.st_uid, 0u);
  }

  ASSERT_EQ(database.rightRemove("a.b"), AuthorizationStatus::Success);
  EXPECT_EQ(database.rightGet("a.b").error(), AuthorizationStatus::RightNotFound);
  // Removing the last right leaves a file with an empty dictionary, which is still a readable
  // database.
  EXPECT_EQ(database.unreadable(), std::nullopt);
}

// Whatever is wrong with the file, reads and writes report it and the file is left as found.
TEST(PlistAuthorizationDatabaseTest, ADamagedDatabaseIsReportedAndNeverOverwritten) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
  };
  const std::vector<Case> cases = {
      {"garbage", [](const auto& file) { testing_support::writeFile(file, "not a list\x01"); }},
      {"truncated",
       [](const auto& file) {
         testing_support::writeFile(file, "<?xml version=\"1.0\"?><plist><dict><key>a</key>");
       }},
      {"not a dictionary",
       [](const auto& file) {
         // Well-formed, so it passes the parser and is refused only because its top level is an
         // array.
         testing_support::writeFile(file, "<plist version=\"1.0\"><array/></plist>");
       }},
      {"a member that is no dictionary",
       [](const auto& file) {
         testing_support::writeFile(
             file, "<plist version=\"1.0\"><dict><key>a</key><string>x</string></dict></plist>");
       }},
      {"writable by others",
       [](const auto& file) {
         // The content is a valid empty dictionary, leaving the mode as the sole reason to refuse
         // it. The mode is set by chmod because the umask could narrow it at creation.
         testing_support::writeFile(file, "<plist version=\"1.0\"><dict/></plist>");
         ::chmod(file.c_str(), 0666);
       }},
      {"a link at its name",
       [](const auto& file) {
         // The target is valid too, so only the link itself can cause the refusal.
         testing_support::writeFile(file.string() + ".target",
                                    "<plist version=\"1.0\"><dict/></plist>");
         std::filesystem::create_symlink(file.string() + ".target", file);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const auto file = dir / "authorization/rights.plist";
    std::filesystem::create_directories(file.parent_path());
    c.damage(file);
    const bool wasLink = std::filesystem::is_symlink(file);
    const auto bytes = testing_support::readFile(file);
    PlistAuthorizationDatabase database(file);
    // Right `a` must give Internal even where the content is a valid empty dictionary;
    // RightNotFound would mean the file had been accepted.
    EXPECT_EQ(database.rightGet("a").error(), AuthorizationStatus::Internal);
    EXPECT_EQ(database.rightSet("a", kRule), AuthorizationStatus::Internal);
    EXPECT_EQ(database.rightRemove("a"), AuthorizationStatus::Internal);
    EXPECT_TRUE(database.unreadable().value_or("").starts_with(file.string() + " "));
    EXPECT_EQ(testing_support::readFile(file), bytes);
    // An atomic write would rename a regular file over the link, so the kind of entry is compared
    // as well as the bytes.
    EXPECT_EQ(std::filesystem::is_symlink(file), wasLink);
  }
}

// Each thread has its own database object, so only the lock on the folder keeps their
// read-and-replace cycles apart. Names do not collide: writer 2 at index 3 sets right.23, and
// together they cover 0 to 39. A lost update would show as a missing right.
TEST(PlistAuthorizationDatabaseTest, ConcurrentWritersKeepEveryChange) {
  testing_support::TempDir dir;
  const auto file = dir / "authorization/rights.plist";
  std::vector<std::thread> writers;
  for (int writer = 0; writer < 4; ++writer)
    writers.emplace_back([&, writer] {
      PlistAuthorizationDatabase database(file);
      for (int index = 0; index < 10; ++index)
        EXPECT_EQ(database.rightSet("right." + std::to_string(writer * 10 + index), kRule),
                  AuthorizationStatus::Success);
    });
  for (auto& writer : writers) writer.join();
  PlistAuthorizationDatabase database(file);
  for (int index = 0; index < 40; ++index)
    EXPECT_TRUE(database.rightGet("right." + std::to_string(index)).has_value()) << index;
}

}  // namespace
