/*
 * These tests run QELJITDatabase against an SQLite file on disk and compare what it reports with
 * what the file holds. The fixture supplies a test root, captured log output and the database
 * path; each test first puts any older or obstructing state on disk, then calls create. Results
 * are checked from two sides: through loadRows and the log, and through direct queries that bypass
 * the object.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "enforcement/execution/QELJITDatabase.h"
#include "testing/support/SqliteTool.h"
#include "testing/support/TestRoot.h"

using qel::QELJITDatabase;
using testing_support::sqliteTool;

namespace {

// The comparison is on exact statement text, so even a spacing change in the created tables fails
// it. SQLite adds sqlite_sequence itself because the tables use AUTOINCREMENT.
const std::vector<std::string> kJitSchema = {
    "CREATE TABLE ManagedPids(pid_id INTEGER PRIMARY KEY AUTOINCREMENT, pid INTEGER, user_id "
    "INTEGER, managed_group TEXT NOT NULL, flags INTEGER, when_to_remove INTEGER, CONSTRAINT "
    "fk_Users FOREIGN KEY(user_id) REFERENCES Users(user_id) ON DELETE CASCADE);",
    "CREATE TABLE Users(user_id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE);",
    "CREATE TABLE sqlite_sequence(name,seq);",
};

// The older form: an index on the table, and "remove_on_exit" where "flags" is now.
constexpr const char* kOldForm =
    "CREATE TABLE Users(user_id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE);"
    "CREATE TABLE ManagedPids(pid_id INTEGER PRIMARY KEY AUTOINCREMENT, pid INTEGER, user_id "
    "INTEGER, managed_group TEXT, remove_on_exit INTEGER, when_to_remove INTEGER);"
    "CREATE INDEX idx_ManagedPids_pid ON ManagedPids(pid);"
    "INSERT INTO Users(name) VALUES ('ada'), ('bob');"
    "INSERT INTO ManagedPids(pid, user_id, managed_group, remove_on_exit, when_to_remove) VALUES "
    "(100, 1, 'admin', 1, 1700000000), (200, 2, 'staff', 0, 1800000000);";

// Sorts its own copy, so the shared constant stays as written. The order is by byte, which puts
// uppercase first: Users comes before sqlite_sequence.
std::vector<std::string> sortedJitLines(std::vector<std::string> lines) {
  std::ranges::sort(lines);
  return lines;
}

class QELJITDatabaseTest : public ::testing::Test {
 protected:
  std::string query(const std::string& sql) { return sqliteTool(file_, sql); }
  // The folder has to exist first, since SQLite creates a missing file but not its parent
  // directories. The extra SQL runs after the old tables and rows are in place.
  void writeOldForm(const std::string& extra = "") {
    std::filesystem::create_directories(file_.parent_path());
    query(kOldForm + extra);
  }
  // Rows keep the order they were loaded in, so comparing this text checks order as well as
  // content.
  static std::string rowsText(const std::vector<qel::QELJITStoredRow>& rows) {
    std::string text;
    for (const auto& row : rows)
      text += row.user + "|" + std::to_string(row.pid) + "|" + row.group + "|" +
              std::to_string(row.flags) + "|" + std::to_string(row.whenToRemove) + "\n";
    return text;
  }

  // Members are built in declaration order, so root_ must stay above file_: the default path is
  // worked out while the test root exists.
  testing_support::TestRoot root_;
  testing_support::LogCapture log_;
  std::filesystem::path file_ = QELJITDatabase::defaultDatabasePath();
};

}  // namespace

TEST_F(QELJITDatabaseTest, FirstStartMakesARootOnlyFileWithBothTables) {
  ASSERT_EQ(file_, root_ / "Library/Application Support/Velmora/Agent/JIT/jit.db");
  auto database = QELJITDatabase::create(file_);
  ASSERT_TRUE(database);
  EXPECT_TRUE(log_->contains("JIT database does not exist, creating at '" + file_.string() + "'."));
  EXPECT_EQ(testing_support::sqliteSchema(file_), sortedJitLines(kJitSchema));
  EXPECT_EQ(query("PRAGMA INDEX_LIST('ManagedPids')"), "");
  struct stat file {
  }, folder{};
  ASSERT_EQ(::lstat(file_.c_str(), &file), 0);
  ASSERT_EQ(::lstat(file_.parent_path().c_str(), &folder), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
  // clear too.
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_EQ(folder.st_mode & 07777, 0755u);
  // Files made by an ordinary user belong to that user, so ownership is checked only when running
  // as root.
  if (::geteuid() == 0) {
    EXPECT_EQ(file.st_uid, 0u);
    EXPECT_EQ(folder.st_uid, 0u);
    EXPECT_EQ(folder.st_gid, 0u);
  }
}

TEST_F(QELJITDatabaseTest, RowsAreAddedDeletedByTheirKeysAndLoaded) {
  auto database = QELJITDatabase::create(file_);
  ASSERT_TRUE(database);
  EXPECT_TRUE(database->addManagedEntry("ada", 100, "admin", 1 | 4, 1700000000));
  // Adding does not merge: the same user, pid and group gives a second row, with flags 4 | 8 = 12
  // beside the earlier 1 | 4 = 5.
  EXPECT_TRUE(database->addManagedEntry("ada", 100, "admin", 4 | 8, 1700000600));  // re-timed
  EXPECT_TRUE(database->addManagedEntry("ada", 100, "staff", 4, 0));
  // Quotes in both names would break or change a statement that pasted them into its text
  // unescaped.
  EXPECT_TRUE(database->addManagedEntry("o'brien", 200, "wheel\" OR 1=1", 4, 0));
  EXPECT_TRUE(database->addManagedEntry("bob", 300, "admin", 4, 0));
  // Five additions leave three users because ada's three rows share one Users entry.
  EXPECT_EQ(query("SELECT COUNT(*) FROM Users"), "3\n");
  EXPECT_EQ(rowsText(database->loadRows()),
            "ada|100|admin|5|1700000000\n"
            "ada|100|admin|12|1700000600\n"
            "ada|100|staff|4|0\n"
            "o'brien|200|wheel\" OR 1=1|4|0\n"
            "bob|300|admin|4|0\n");

  // The steps build on each other, so their order matters: each expected text is what remains
  // after that step and those before it.
  struct Step {
    const char* what;
    std::function<void()> change;
    const char* pidsLeft;
  } steps[] = {
      {"a re-timed membership replaces its rows by one",
       [&] { EXPECT_TRUE(database->replaceManagedEntries("bob", 300, "admin", 12, 1900000000)); },
       "100|admin\n100|admin\n100|staff\n200|wheel\" OR 1=1\n300|admin\n"},
      {"one membership with its re-timed row",
       [&] { database->deleteManagedPid(100, "ada", "admin"); },
       "100|staff\n200|wheel\" OR 1=1\n300|admin\n"},
      {"names with quotes match exactly",
       [&] { database->deleteManagedPid(200, "o'brien", "wheel\" OR 1=1"); },
       "100|staff\n300|admin\n"},
      {"a pid without rows", [&] { database->deleteManagedPid(999); }, "100|staff\n300|admin\n"},
      {"every row of a pid", [&] { database->deleteManagedPid(100); }, "300|admin\n"},
      {"everything, through the cascade", [&] { database->deleteAllManagedEntries(); }, ""},
  };
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(query("SELECT pid, managed_group FROM ManagedPids ORDER BY pid_id"), step.pidsLeft)
        << step.what;
  }
  // Removing only the ManagedPids rows would satisfy the last step yet leave three users here.
  EXPECT_EQ(query("SELECT COUNT(*) FROM Users"), "0\n");
  EXPECT_FALSE(log_->contains("Failed"));
}

TEST_F(QELJITDatabaseTest, TheOldFormMigratesOnce) {
  writeOldForm();
  auto database = QELJITDatabase::create(file_);
  ASSERT_TRUE(database);
  EXPECT_EQ(log_->count("Updating ManagedPids..."), 1u);
  EXPECT_TRUE(log_->contains("Finished updating ManagedPids."));
  EXPECT_EQ(testing_support::sqliteSchema(file_), sortedJitLines(kJitSchema));
  // The old remove_on_exit values 1 and 0 come back as flags 1 and 0, and user ids 1 and 2 still
  // resolve to ada and bob.
  EXPECT_EQ(rowsText(database->loadRows()),
            "ada|100|admin|1|1700000000\nbob|200|staff|0|1800000000\n");
  // Destroying the first object makes the second create start from the file alone.
  database.reset();

  database = QELJITDatabase::create(file_);
  ASSERT_TRUE(database);
  // The log spans both opens, so a count still at one means the second did not migrate again.
  EXPECT_EQ(log_->count("Updating ManagedPids..."), 1u);
  EXPECT_EQ(database->loadRows().size(), 2u);
}

TEST_F(QELJITDatabaseTest, AMigrationThatFailsHalfWayLeavesEveryMembershipWhereItWas) {
  // A row the current form refuses (no group) makes the copy fail after the rename.
  writeOldForm(
      "INSERT INTO ManagedPids(pid, user_id, managed_group, remove_on_exit, when_to_remove) "
      "VALUES (300, 2, NULL, 1, 0);");
  // The dump is taken before create and covers schema and rows, so the later comparison shows that
  // the rename and any rows already copied were undone.
  const auto before = query(".dump");
  auto database = QELJITDatabase::create(file_);
  // A failed migration does not make create fail; the caller still gets an object.
  ASSERT_TRUE(database);
  EXPECT_TRUE(log_->contains("Failed to insert data for managed pids:"));
  EXPECT_TRUE(log_->contains("NOT NULL constraint failed"));
  EXPECT_FALSE(log_->contains("Finished updating ManagedPids."));
  EXPECT_EQ(query(".dump"), before);
  EXPECT_EQ(query("SELECT COUNT(*) FROM sqlite_master WHERE name = 'ManagedPidsOld'"), "0\n");
}

TEST_F(QELJITDatabaseTest, AFolderThatCannotBeMadeLeavesNoDatabase) {
  // A regular file sits where the parent folder belongs, so the directory cannot be created.
  testing_support::writeFile(root_ / "Library/Application Support/Velmora/Agent/JIT", "a file");
  EXPECT_EQ(QELJITDatabase::create(file_), nullptr);
  EXPECT_TRUE(log_->contains("Failed to create directory for JIT database. Error:"));
  EXPECT_TRUE(log_->contains("Unable to open the JIT database"));
}
