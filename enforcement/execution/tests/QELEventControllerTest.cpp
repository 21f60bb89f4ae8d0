/*
 * Exercises QELEventController against a real SQLite file under a temporary root and checks the
 * outcome through the sqlite3 tool, which reads the file from outside the controller. A test opens
 * a controller through the fixture, calls its add and mark methods, then compares rows, schema,
 * file modes and captured log lines. The controller's clock is the fixture's fixed time, so
 * timestamps can be compared as text. Several tests also change rows, drop tables or swap the file
 * behind an open controller, since the event processor works on the same database.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "enforcement/execution/QELEventController.h"
#include "testing/support/SqliteTool.h"
#include "testing/support/TestRoot.h"

using qel::QELEventController;
using testing_support::sqliteTool;

namespace {

using namespace std::chrono_literals;

// The tables and index the event processing daemon reads, as the sqlite3 tool prints them.
const std::vector<std::string> kSchema = {
    "CREATE TABLE QeAction(Id integer not null, FilePath nvarchar(256), CommandLine "
    "nvarchar(256), UserSid nvarchar(256), PolicyId GUID, ActionsAppliedUTC timestamp, EventId "
    "GUID, primary key (Id));",
    "CREATE TABLE QeActionFileHash(Id integer not null, QeActionId int, AlgorithmId GUID, "
    "HashBase64 nvarchar(64), primary key (Id), foreign key (QeActionId) references "
    "QeAction(Id));",
    "CREATE TABLE QeJustification(Id integer not null, FilePath nvarchar(256), CommandLine "
    "nvarchar(256), UserSid nvarchar(256), PolicyId GUID, Justification char(4096), "
    "ActionsAppliedUTC timestamp, EventId GUID, primary key (Id));",
    "CREATE TABLE QeJustificationFileHash(Id integer not null, QeJustificationId int, "
    "AlgorithmId GUID, HashBase64 nvarchar(64), primary key (Id), foreign key "
    "(QeJustificationId) references QeJustification(Id));",
    "CREATE TABLE QeFiles(Id INTEGER PRIMARY KEY AUTOINCREMENT, FilePath NVARCHAR(1024) UNIQUE "
    "NOT NULL, Bundle INT, Processed INT DEFAULT 0);",
    "CREATE TABLE sqlite_sequence(name,seq);",
    "CREATE TABLE QeRights(Id INTEGER NOT NULL PRIMARY KEY, QeFileId INTEGER NOT NULL, RightName "
    "NVARCHAR(256) NOT NULL, NotGranted INT NOT NULL DEFAULT 0, FOREIGN KEY (QeFileId) "
    "REFERENCES QeFiles(Id));",
    "CREATE UNIQUE INDEX idx_QeRights_QeFileId_RightName ON QeRights(QeFileId, RightName);",
};

// The tests treat these ids as opaque: they go in as text and must come back unchanged. Nothing
// ties an algorithm id to a digest length, and a 64-byte digest is later stored under kSha256.
constexpr const char* kPolicy = "9a3e5c1d-0b7f-4e2a-8c6d-1f2e3d4c5b6a";
constexpr const char* kSha256 = "2a8a7ea3-6a5c-4d0e-9c36-1f4b22c1d2b5";
constexpr const char* kSha1 = "7d1c0b6e-3f7a-4d29-a8c1-5e2b9f0d4c31";

// Takes its argument by value, so the constant schema list is left alone and a sorted copy is
// returned. Schema comparisons therefore ignore the order in which tables were created.
std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::ranges::sort(lines);
  return lines;
}

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask keeps
// the setuid, setgid and sticky bits too, so a comparison with 0600 also demands that those are
// clear. If lstat fails the test is marked failed and the zeroed struct yields mode 0.
mode_t modeOf(const std::filesystem::path& path, uid_t* owner = nullptr, gid_t* group = nullptr) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  if (owner) *owner = info.st_uid;
  if (group) *group = info.st_gid;
  return info.st_mode & 07777;
}

// Members are built in declaration order, and root_ has to come before file_: the default database
// path is computed during construction and is expected to lie under the test root.
class QELEventControllerTest : public ::testing::Test {
 protected:
  // Each call makes a new controller on the same path, so a test can reopen the file or hold two
  // controllers at once. The result is null when the layout cannot be prepared, as the failed
  // migration shows. The clock captures the fixture, which must outlive the controller.
  std::unique_ptr<QELEventController> open() {
    QELEventController::Options options;
    options.clock = [this] { return now_; };
    return QELEventController::create(file_, options);
  }
  // Output is the tool's plain text: columns joined by '|', a newline after each row, and an empty
  // string when there are no rows.
  std::string query(const std::string& sql) { return sqliteTool(file_, sql); }

  testing_support::TestRoot root_;
  testing_support::LogCapture log_;
  std::filesystem::path file_ = QELEventController::defaultDatabasePath();
  // 2024-05-06 07:08:09.010 UTC. Single-digit fields and 10 ms make missing zero padding visible
  // in the stored text.
  std::chrono::system_clock::time_point now_ =
      std::chrono::sys_days{std::chrono::year{2024} / 5 / 6} + 7h + 8min + 9s + 10ms;
};

}  // namespace

TEST_F(QELEventControllerTest, AFreshAgentDirectoryGetsTheWholeLayoutRootOnlyInWalMode) {
  // Fatal on purpose: if the default path were not under the test root, the test stops before it
  // creates anything there.
  ASSERT_EQ(file_, root_ / "Library/Application Support/Velmora/Agent/Events/QEEvents11.db");
  auto controller = open();
  ASSERT_TRUE(controller);
  EXPECT_TRUE(log_->contains("QELEvents database does not exist, creating at " + file_.string()));
  EXPECT_EQ(testing_support::sqliteSchema(file_), sorted(kSchema));
  // Write-ahead-log mode is stored in the database file itself, so a separate connection reports
  // what the controller set.
  EXPECT_EQ(query("PRAGMA journal_mode"), "wal\n");

  // Starting at 1 means the expected 0 has to come from modeOf and cannot be a leftover initial
  // value.
  uid_t owner = 1, folderOwner = 1;
  gid_t group = 1, folderGroup = 1;
  EXPECT_EQ(modeOf(file_, &owner, &group), 0600u);
  EXPECT_EQ(modeOf(file_.parent_path(), &folderOwner, &folderGroup), 0755u);
  // An ordinary user cannot give files to root, so ownership is compared only when the tests run
  // as root; the modes are checked either way.
  if (::geteuid() == 0) {
    EXPECT_EQ(owner, 0u);
    EXPECT_EQ(group, 0u);
    EXPECT_EQ(folderOwner, 0u);
    EXPECT_EQ(folderGroup, 0u);
  }
  // A write makes the log files beside it; they are as private as the database.
  controller->addKnownFile("/usr/bin/true", false);
  // Checked while the controller is still open, because SQLite normally deletes the -wal file when
  // the last connection closes.
  EXPECT_EQ(modeOf(file_.string() + "-wal"), 0600u);
}

TEST_F(QELEventControllerTest, ActionAndJustificationRowsWithTheirHashes) {
  auto controller = open();
  ASSERT_TRUE(controller);
  // Digests are handed over as hexadecimal in either letter case and stored as Base64 of the bytes
  // they spell.
  const qel::QELFileHashes hashes = {{kSha256, "00ff10"}, {kSha1, "ABCDEF"}};
  controller->addFeedbackEvent(kPolicy, hashes, "/usr/bin/true", "S-1-5-21-1-2-3-1000",
                               "true --help");
  // What the processor accepts without: no SID, no command line.
  controller->addFeedbackEvent(kPolicy, {}, "/bin/ls", std::nullopt, std::nullopt);
  // Refused: no path, no policy id.
  controller->addFeedbackEvent(kPolicy, hashes, "", "S-1-5-21-1-2-3-1000", "x");
  // A refused event uses up no Id: the next accepted action, further down, is looked up as row 3.
  controller->addFeedbackEvent("", hashes, "/bin/x", "S-1-5-21-1-2-3-1000", "x");
  controller->addJustificationEvent(kPolicy, {{kSha1, "0102"}}, "/usr/bin/sudo", std::nullopt,
                                    "needed ]]> it", std::nullopt);

  // quote() prints NULL for a null and '' for an empty string, which the tool's plain output would
  // show alike. Absent SIDs and command lines must be real nulls.
  EXPECT_EQ(query("SELECT Id, FilePath, quote(CommandLine), quote(UserSid), PolicyId, "
                  "ActionsAppliedUTC, quote(EventId) FROM QeAction ORDER BY Id"),
            "1|/usr/bin/true|'true --help'|'S-1-5-21-1-2-3-1000'|" + std::string(kPolicy) +
                "|2024-05-06T07:08:09.010Z|NULL\n"
                "2|/bin/ls|NULL|NULL|" +
                kPolicy + "|2024-05-06T07:08:09.010Z|NULL\n");
  // Bytes 00 FF 10 encode to AP8Q and AB CD EF to q83v. Both rows carry QeActionId 1, since the
  // second action had no hashes and the refused ones wrote none.
  EXPECT_EQ(query("SELECT QeActionId, AlgorithmId, HashBase64 FROM QeActionFileHash ORDER BY Id"),
            std::string("1|") + kSha256 + "|AP8Q\n1|" + kSha1 + "|q83v\n");
  EXPECT_EQ(query("SELECT Id, FilePath, quote(CommandLine), quote(UserSid), Justification, "
                  "quote(EventId) FROM QeJustification"),
            "1|/usr/bin/sudo|NULL|NULL|needed ]]> it|NULL\n");
  EXPECT_EQ(query("SELECT QeJustificationId, HashBase64 FROM QeJustificationFileHash"), "1|AQI=\n");
  EXPECT_TRUE(
      log_->contains("Exception thrown while creating applicaiton action event: no file path"));
  EXPECT_TRUE(
      log_->contains("Exception thrown while creating applicaiton action event: no policy id"));
  // Five calls were made, but the two refused ones do not count. The justification's hash lives in
  // its own table and is not part of the action hash count.
  EXPECT_EQ(controller->feedbackEventsCount(), 2);
  EXPECT_EQ(controller->actionFileHashCount(), 2);
  EXPECT_EQ(controller->justificationEventsCount(), 1);

  // A SHA-512 digest is longer than one Base64 line.
  controller->addFeedbackEvent(kPolicy, {{kSha256, std::string(128, 'a')}}, "/bin/y", "S", "y");
  // 128 hex digits are 64 bytes of 0xAA. The first 63 bytes give 84 'q' characters and the last
  // byte gives "qg==", 88 characters in all, with a CR LF after the first 64. Comparing inside SQL
  // keeps that line break out of the tool's output.
  EXPECT_EQ(query("SELECT HashBase64 = '" + std::string(64, 'q') + "' || char(13, 10) || '" +
                  std::string(20, 'q') + "qg==' FROM QeActionFileHash WHERE QeActionId = 3"),
            "1\n");
}

TEST_F(QELEventControllerTest, JustificationsAreCutTo4096Utf16UnitsBetweenCharacters) {
  auto controller = open();
  ASSERT_TRUE(controller);
  const std::string pair = "\xF0\x9F\x98\x80";  // one character, two UTF-16 units
  // The limit counts UTF-16 units while length() counts characters. 4094 letters plus the pair
  // fill exactly 4096 units yet are 4095 characters, so the pair stays and the final 'j' is
  // dropped. With 4095 letters the pair would end at unit 4097, so it is dropped whole and not
  // split.
  struct Case {
    std::string text;
    const char* stored;  // length in characters, and the last character in hexadecimal
  } cases[] = {
      {std::string(5000, 'j'), "4096|6A"},
      {std::string(4096, 'j'), "4096|6A"},
      {std::string(4095, 'j') + pair, "4095|6A"},  // the pair would straddle unit 4096
      {std::string(4094, 'j') + pair + "j", "4095|F09F9880"},
  };
  for (const auto& c : cases) {
    // Leaves one row per case, so the query below needs no filter.
    query("DELETE FROM QeJustification");
    controller->addJustificationEvent(kPolicy, {}, "/bin/sh", "S-1", c.text, "sh");
    EXPECT_EQ(query("SELECT length(Justification), hex(substr(Justification, -1)) FROM "
                    "QeJustification"),
              std::string(c.stored) + "\n");
  }
}

// A known file's row is written once; launches of it afterwards leave the row as the event
// processor marked it, and a table made anew by another connection gets the row again.
TEST_F(QELEventControllerTest, AKnownFileIsWrittenOnceAndAgainIntoATableMadeAnew) {
  auto controller = open();
  ASSERT_TRUE(controller);
  const auto rows = [&] { return query("SELECT FilePath, Bundle, Processed FROM QeFiles"); };
  controller->addKnownFile("/opt/tool", false);
  // Plays the event processor, marking the row as handled from another connection.
  query("UPDATE QeFiles SET Processed = 1");
  // The differing bundle flag shows that the row is not rewritten: Bundle stays 0 and Processed
  // stays 1.
  controller->addKnownFile("/opt/tool", true);
  EXPECT_EQ(rows(), "/opt/tool|0|1\n");

  query("DROP TABLE QeFiles");
  // Whatever the controller remembers about files already written must not outlast the table, or
  // this row would be missing.
  controller->addKnownFile("/opt/tool", false);
  EXPECT_EQ(rows(), "/opt/tool|0|0\n");
  // A second controller on the same file finds the row there.
  auto second = open();
  ASSERT_TRUE(second);
  // This controller has written nothing yet, so it has to respect the row already in the table;
  // Bundle stays 0.
  second->addKnownFile("/opt/tool", true);
  controller->addKnownFile("/opt/other", true);
  EXPECT_EQ(rows(), "/opt/tool|0|0\n/opt/other|1|0\n");
}

TEST_F(QELEventControllerTest, KnownFilesRightsAndTheProcessedFlag) {
  auto controller = open();
  ASSERT_TRUE(controller);
  controller->addKnownFile("/Applications/Tool.app", true);
  controller->addKnownFile("/Applications/Tool.app", false);  // the first row stays
  const auto processed = [&] {
    return query("SELECT Bundle, Processed FROM QeFiles WHERE FilePath = '/Applications/Tool.app'");
  };
  // Marks everything as reported, so a 0 seen after a step can only mean that the step asked for
  // the file to be reported again.
  const auto reportAll = [&] { query("UPDATE QeFiles SET Processed = 1"); };
  EXPECT_EQ(processed(), "1|0\n");

  // The steps build on each other: each starts from the rights the previous one left, so their
  // order matters. Processed falls back to 0 when a right is added or its NotGranted value
  // changes, as from 0 to 1 in "not granted". Repeating the same state leaves it at 1, and
  // refusing a right that was never requested creates no row.
  struct Step {
    const char* what;
    bool mark;  // markRightsAsNotGranted rather than addRights
    std::vector<std::string> rights;
    const char* processedAfter;
    const char* rightsAfter;
  } steps[] = {
      {"new rights",
       false,
       {"system.privilege.admin", "system.preferences"},
       "1|0\n",
       "system.preferences|0\nsystem.privilege.admin|0\n"},
      {"the same again",
       false,
       {"system.privilege.admin"},
       "1|1\n",
       "system.preferences|0\nsystem.privilege.admin|0\n"},
      {"not granted",
       true,
       {"system.privilege.admin"},
       "1|0\n",
       "system.preferences|0\nsystem.privilege.admin|1\n"},
      {"not granted again",
       true,
       {"system.privilege.admin"},
       "1|1\n",
       "system.preferences|0\nsystem.privilege.admin|1\n"},
      {"not granted, never requested",
       true,
       {"system.other"},
       "1|1\n",
       "system.preferences|0\nsystem.privilege.admin|1\n"},
      {"granted again",
       false,
       {"system.privilege.admin"},
       "1|0\n",
       "system.preferences|0\nsystem.privilege.admin|0\n"},
  };
  for (const auto& step : steps) {
    reportAll();
    if (step.mark)
      controller->markRightsAsNotGranted(step.rights, "/Applications/Tool.app");
    else
      controller->addRights(step.rights, "/Applications/Tool.app");
    EXPECT_EQ(processed(), step.processedAfter) << step.what;
    EXPECT_EQ(query("SELECT RightName, NotGranted FROM QeRights ORDER BY RightName"),
              step.rightsAfter)
        << step.what;
  }

  // An unknown file, an empty list of rights and an empty path are each logged and change nothing:
  // the two rights from the steps remain, and "/not/known" does not become a known file.
  controller->addRights({"system.privilege.admin"}, "/not/known");
  controller->addRights({}, "/Applications/Tool.app");
  controller->markRightsAsNotGranted({"x"}, "");
  EXPECT_TRUE(log_->contains("Cannot add rights: file '/not/known' not found in QeFiles."));
  EXPECT_TRUE(log_->contains("Failed to add rights to the database, invalid parameters."));
  EXPECT_TRUE(log_->contains("Failed to mark rights as not-granted, invalid parameters."));
  EXPECT_EQ(query("SELECT COUNT(*) FROM QeRights"), "2\n");
  EXPECT_EQ(controller->knownFilesCount(), 1);
}

TEST_F(QELEventControllerTest, AnOldFilesTableMigratesInOneTransactionKeepingEveryRow) {
  // SQLite creates a missing file but not missing folders, and no controller has run yet to make
  // them.
  std::filesystem::create_directories(file_.parent_path());
  sqliteTool(file_,
             "CREATE TABLE QeFiles(FilePath NVARCHAR(1024) UNIQUE NOT NULL, Bundle INT, Processed "
             "INT DEFAULT 0);"
             "INSERT INTO QeFiles VALUES ('/bin/a', 0, 1), ('/Applications/B.app', 1, 0);"
             // A view on a missing table makes the last step, the rename, fail after the old
             // table was dropped.
             "CREATE VIEW Stale AS SELECT * FROM Gone;");
  // A failed migration yields no controller at all, and the old table with both its rows must be
  // back even though it had already been dropped when the rename failed.
  EXPECT_EQ(open(), nullptr);
  EXPECT_TRUE(log_->contains("Failed to migrate QeFiles table: 1 - error in view Stale"));
  EXPECT_EQ(query("SELECT FilePath, Bundle, Processed FROM QeFiles ORDER BY FilePath"),
            "/Applications/B.app|1|0\n/bin/a|0|1\n");
  EXPECT_EQ(query("SELECT COUNT(*) FROM sqlite_master WHERE name = 'QeFiles_new'"), "0\n");

  // With the obstacle gone the same file migrates on the next open, so the failed attempt left
  // nothing that blocks a retry.
  query("DROP VIEW Stale");
  auto controller = open();
  ASSERT_TRUE(controller);
  EXPECT_TRUE(log_->contains("QeFiles table migration complete."));
  // The old table had no Id column. The check asks only that each row received one, not which.
  EXPECT_EQ(query("SELECT FilePath, Bundle, Processed, Id > 0 FROM QeFiles ORDER BY FilePath"),
            "/Applications/B.app|1|0|1\n/bin/a|0|1|1\n");
  EXPECT_EQ(testing_support::sqliteSchema(file_), sorted(kSchema));
}

TEST_F(QELEventControllerTest, ARightsTableWithoutItsIndexGetsItAndUpsertsWork) {
  std::filesystem::create_directories(file_.parent_path());
  sqliteTool(file_,
             "CREATE TABLE QeRights(Id INTEGER NOT NULL PRIMARY KEY, QeFileId INTEGER NOT NULL, "
             "RightName NVARCHAR(256) NOT NULL, NotGranted INT NOT NULL DEFAULT 0, FOREIGN KEY "
             "(QeFileId) REFERENCES QeFiles(Id));");
  auto controller = open();
  ASSERT_TRUE(controller);
  EXPECT_EQ(testing_support::sqliteSchema(file_), sorted(kSchema));
  controller->addKnownFile("/bin/su", false);
  controller->addRights({"system.login.console"}, "/bin/su");
  // The repeated right must land on the existing row. SQLite can resolve such a conflict on file
  // and right name only if a unique index covers those columns, which is why the index has to be
  // added first.
  controller->addRights({"system.login.console"}, "/bin/su");
  EXPECT_EQ(query("SELECT RightName, NotGranted FROM QeRights"), "system.login.console|0\n");
  EXPECT_FALSE(log_->contains("Failed to add right"));
}

TEST_F(QELEventControllerTest, TablesDroppedWhileRunningAreMadeAgainBeforeTheNextWrite) {
  auto controller = open();
  ASSERT_TRUE(controller);
  controller->addFeedbackEvent(kPolicy, {}, "/bin/a", "S-1", "a");
  // The schema version changes with the drop, so the next write checks the layout again.
  query("DROP TABLE QeActionFileHash; DROP TABLE QeAction;");
  // Needs both dropped tables, as the event carries a hash; byte 01 is stored as AQ==. The row for
  // /bin/a went with its table and is not restored.
  controller->addFeedbackEvent(kPolicy, {{kSha1, "01"}}, "/bin/b", "S-1", "b");
  EXPECT_EQ(query("SELECT FilePath FROM QeAction"), "/bin/b\n");
  EXPECT_EQ(query("SELECT HashBase64 FROM QeActionFileHash"), "AQ==\n");
  EXPECT_EQ(testing_support::sqliteSchema(file_), sorted(kSchema));

  // After close() a write is logged and dropped; it neither throws nor opens the database again.
  controller->close();
  controller->addFeedbackEvent(kPolicy, {}, "/bin/c", "S-1", "c");
  EXPECT_TRUE(
      log_->contains("Failed to add event feedback to the database, database does not exist."));
}

// SQLite in write-ahead-log mode writes on into a file deleted or replaced under the connection,
// where the event processor never looks: the next write opens what is at the path instead, and
// what is no file there is moved aside, never written through.
TEST_F(QELEventControllerTest, AFileDeletedOrReplacedWhileOpenIsLeftAtTheNextWrite) {
  const auto elsewhere = root_ / "elsewhere.db";
  const auto aside = file_.string() + ".replaced";
  // Each case swaps the file in its own way between two writes and names the one log line expected
  // for it.
  struct Case {
    const char* what;
    std::function<void()> replace;
    std::string line;
  } cases[] = {
      {"deleted", [&] { std::filesystem::remove(file_); },
       "The QELEvents database " + file_.string() +
           " was deleted while in use; a new one was made at its path."},
      // The logs at the path are the old file's: played back into this one, they would bring
      // the old rows back over its own.
      {"replaced by another database",
       [&] {
         sqliteTool(elsewhere, "CREATE TABLE Other(x);");
         std::filesystem::rename(elsewhere, file_);
       },
       "The QELEvents database " + file_.string() +
           " was replaced while in use; the file now at its path is written from now on."},
      {"replaced by a link",
       [&] {
         sqliteTool(elsewhere, "CREATE TABLE Other(x);");
         // A link cannot be created over an existing name, so the database is removed first.
         std::filesystem::remove(file_);
         std::filesystem::create_symlink(elsewhere, file_);
       },
       "The QELEvents database " + file_.string() +
           " was replaced while in use by something that is no file, which was moved to " + aside +
           "; a new one was made at its path."},
  };
  for (const auto& c : cases) {
    // Clears the logs and any ".replaced" entry of the previous case along with the database, so
    // each case starts from an empty path.
    std::filesystem::remove_all(file_.parent_path());
    std::filesystem::remove(elsewhere);
    // A capture per case keeps the line counts below from including earlier cases.
    testing_support::LogCapture log;
    auto controller = open();
    ASSERT_TRUE(controller) << c.what;
    controller->addFeedbackEvent(kPolicy, {}, "/bin/before", "S-1", "before");
    c.replace();
    controller->addFeedbackEvent(kPolicy, {}, "/bin/after", "S-1", "after");
    // A second write after the swap: the change must be reported once, not at every write that
    // follows.
    controller->addKnownFile("/bin/after", false);
    EXPECT_EQ(query("SELECT FilePath FROM QeAction"), "/bin/after\n") << c.what;
    EXPECT_EQ(query("SELECT FilePath FROM QeFiles"), "/bin/after\n") << c.what;
    EXPECT_EQ(log->count(c.line), 1u) << c.what;
    EXPECT_EQ(log->count("while in use"), 1u) << c.what;
  }
  // The last case's link, and the file it led to as it was.
  EXPECT_TRUE(std::filesystem::is_symlink(aside));
  // No table beside Other means that nothing was written through the link.
  EXPECT_EQ(sqliteTool(elsewhere, ".tables"), "Other\n");
}

TEST_F(QELEventControllerTest, ALinkAtThePathAtTheStartIsMovedAsideNotFollowed) {
  const auto elsewhere = root_ / "elsewhere.db";
  sqliteTool(elsewhere, "CREATE TABLE Other(x);");
  std::filesystem::create_directories(file_.parent_path());
  std::filesystem::create_symlink(elsewhere, file_);
  auto controller = open();
  ASSERT_TRUE(controller);
  controller->addFeedbackEvent(kPolicy, {}, "/bin/a", "S-1", "a");
  EXPECT_EQ(query("SELECT FilePath FROM QeAction"), "/bin/a\n");
  // The link itself was renamed, not the file it points to, so the target keeps its name and
  // content.
  EXPECT_TRUE(std::filesystem::is_symlink(file_.string() + ".replaced"));
  EXPECT_EQ(sqliteTool(elsewhere, ".tables"), "Other\n");
  EXPECT_TRUE(log_->contains("What was at the QELEvents database's path " + file_.string() +
                             " was no file; it was moved to " + file_.string() + ".replaced"));
}
