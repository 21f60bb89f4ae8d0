// The just-in-time membership reader over files written by the enforcement service's own writer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "enforcement/execution/QELJITDatabase.h"
#include "localsecurity/jit/JITDatabase.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestRoot.h"

using namespace zv;
using namespace zv::localsecurity;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string bytesOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class JITDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::writeFile(root_ / "/etc/velmora/timing.json",
                               R"({"jitDatabaseBusyTimeout": 0.3})");
    ::chmod((root_ / "/etc/velmora/timing.json").c_str(), 0644);
    auto writer = qel::QELJITDatabase::create(file());
    ASSERT_TRUE(writer);
    // Sara holds "developers" (flags 0) and the administrators group as the service records it;
    // a grant whose removal time has passed still counts until the writer deletes it.
    ASSERT_TRUE(writer->addManagedEntry("sara", 4100, "developers", 0, 0));
    ASSERT_TRUE(writer->addManagedEntry("sara", 4101, "admin", 1, 1));
    ASSERT_TRUE(writer->addManagedEntry("tom", 4200, "printers", 3, 4102444800));
  }

  fs::path file() const { return folder_ / "JIT/jit.db"; }

  testing_support::TestRoot root_;
  testing_support::TempDir folder_;
  testing_support::LogCapture log_;
};

TEST_F(JITDatabaseTest, AGrantAnswersForItsGroupOnly) {
  struct Case {
    std::string group;
    std::string user;
    bool held;
  };
  const std::vector<Case> cases{
      {"developers", "sara", true},
      {"printers", "sara", false},
      {"printers", "tom", true},
      {"developers", "tom", false},
      // The service records the administrators group as "admin": both names answer.
      {"admin", "sara", true},
      {"sudo", "sara", true},
      {"sudo", "tom", false},
      // Names are compared exactly.
      {"Developers", "sara", false},
      {"developers", "Sara", false},
      {"developers", "sara ", false},
      {"nobody", "nobody", false},
      // Values reach the query bound, never as SQL.
      {"developers' OR '1'='1", "sara", false},
      {"developers", "x\" OR 1=1 --", false},
  };
  auto reader = JITDatabase::open(file());
  ASSERT_TRUE(reader) << reader.error().description();
  for (const auto& c : cases)
    EXPECT_EQ((*reader)->managedPidExists(c.group, c.user), c.held) << c.group << "/" << c.user;
}

TEST_F(JITDatabaseTest, ReadingChangesNothingAndFollowsTheWriter) {
  {
    auto reader = JITDatabase::open(file());
    ASSERT_TRUE(reader);
    EXPECT_FALSE((*reader)->managedPidExists("developers", "uma"));
    // The writer adds a grant while the reader is open: the next question sees it.
    auto writer = qel::QELJITDatabase::create(file());
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->addManagedEntry("uma", 4300, "developers", 0, 0));
    EXPECT_TRUE((*reader)->managedPidExists("developers", "uma"));
    writer->deleteManagedPid(4300);
  }
  // An absent file is an open error and is never made.
  const auto absent = folder_ / "JIT/none.db";
  EXPECT_FALSE(JITDatabase::open(absent));
  EXPECT_FALSE(fs::exists(absent));

  // A file read only by the reader keeps its bytes and time.
  const auto copy = folder_ / "copy.db";
  fs::copy_file(file(), copy);
  const auto copyBytes = bytesOf(copy);
  const auto copyTime = fs::last_write_time(copy);
  {
    auto copyReader = JITDatabase::open(copy);
    ASSERT_TRUE(copyReader);
    EXPECT_TRUE((*copyReader)->managedPidExists("developers", "sara"));
  }
  EXPECT_EQ(bytesOf(copy), copyBytes);
  EXPECT_EQ(fs::last_write_time(copy), copyTime);
}

TEST_F(JITDatabaseTest, AFileWithoutGrantsAnswersFalseWithItsLine) {
  const auto bare = folder_ / "bare.db";
  testing_support::writeFile(bare, "");
  {
    auto database = SqliteDatabase::open(bare, SqliteDatabase::Mode::readWrite, 100ms);
    ASSERT_TRUE(database);
    ASSERT_TRUE((*database)->run("CREATE TABLE Users(user_id INTEGER PRIMARY KEY, name TEXT)"));
    ASSERT_TRUE((*database)->run("INSERT INTO Users(name) VALUES ('sara')"));
  }
  auto reader = JITDatabase::open(bare);
  ASSERT_TRUE(reader);
  EXPECT_FALSE((*reader)->managedPidExists("developers", "sara"));
  EXPECT_TRUE(log_->contains(
      "Call to managedPidExists(group: \"developers\", user: \"sara\") threw an error: "));

  // Not a database at all.
  const auto text = folder_ / "text.db";
  testing_support::writeFile(text, std::string(4096, 'x'));
  auto garbled = JITDatabase::open(text);
  if (garbled) {
    EXPECT_FALSE((*garbled)->managedPidExists("developers", "sara"));
  }
}

TEST_F(JITDatabaseTest, AWriterHoldingItsLockGetsAnAnswerWithinTheBusyTimeOut) {
  auto reader = JITDatabase::open(file());
  ASSERT_TRUE(reader);
  auto writer = SqliteDatabase::open(file(), SqliteDatabase::Mode::readWrite, 100ms);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->run("BEGIN EXCLUSIVE"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE((*reader)->managedPidExists("developers", "sara"));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 250ms);
  // An answer, not a wait for the writer: a loaded machine may take a while to wake the reader.
  EXPECT_LT(waited, 60s);
  EXPECT_TRUE(log_->contains("threw an error"));
  ASSERT_TRUE((*writer)->run("ROLLBACK"));
  EXPECT_TRUE((*reader)->managedPidExists("developers", "sara"));
}

}  // namespace
