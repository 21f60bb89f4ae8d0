// The daemon's access to an event database that the enforcement framework's writer made.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "base/config/names/Constants.h"
#include "base/security/HashAlgorithm.h"
#include "eventprocessor/database/EventDatabase.h"
#include "eventprocessor/tests/EventProcessorFixture.h"

using namespace zv;
using namespace zv::eventprocessor;
namespace fs = std::filesystem;

namespace {

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class EventDatabaseTest : public eventprocessor_test::EventProcessorTest {};

// Opening creates the file but not its parent folder, so the first attempt must fail and leave
// nothing behind.
TEST_F(EventDatabaseTest, OpeningCreatesAMissingFileRootOnlyButNeverItsFolder) {
  const auto missingFolder = EventDatabase::open(root_ / "/nowhere/QEEvents11.db");
  ASSERT_FALSE(missingFolder);
  EXPECT_EQ(missingFolder.error().code, EventDatabaseError::Code::couldNotOpenDatabaseFile);
  EXPECT_TRUE(
      missingFolder.error().description().starts_with("Error while opening database file: "));
  EXPECT_FALSE(fs::exists(root_ / "/nowhere"));

  // A file without tables opens; each operation then fails with SQLite's error.
  fs::create_directories(databaseFile().parent_path());
  // The writer is deliberately not used here: it would make the tables, and the "no such table"
  // error below depends on their absence.
  auto empty = EventDatabase::open(databaseFile());
  ASSERT_TRUE(empty);
  struct stat info {};
  ASSERT_EQ(::stat(databaseFile().c_str(), &info), 0);
  // The mask keeps only the permission bits, since st_mode also carries the file type.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // WAL mode is stored in the database file itself, so the sqlite3 tool sees it from its own
  // connection.
  EXPECT_EQ(query("PRAGMA journal_mode;"), "wal\n");
  const auto taken = (*empty)->actionsToReport(Uuid::random());
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().description().find("no such table"), std::string::npos);
}

// Follows rows through a batch: taking stamps EventId with the batch id, deleting removes the
// stamped rows with their hashes, and releasing sets EventId back to NULL.
TEST_F(EventDatabaseTest, ABatchTakesExactlyThePendingRowsUntilDeletedOrReleased) {
  auto& rows = writer();
  rows.addFeedbackEvent(kLocalPolicy, {{HashAlgorithm::sha1().uuid().uuidString(), "00ff"}},
                        "/bin/a", localSid(), "a");
  rows.addFeedbackEvent(kLocalPolicy, {}, "/bin/b", localSid(), "b");
  const auto db = database();
  const auto batch = Uuid::random();
  const auto taken = db->actionsToReport(batch);
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 2u);
  // The returned records show the rows before the stamp, although the column in the file already
  // holds the batch id.
  EXPECT_EQ((*taken)[0].eventId, std::nullopt);  // as read, before the stamp

  // A row written after the taking waits for the next batch; a second batch gets only it.
  rows.addFeedbackEvent(kLocalPolicy, {}, "/bin/c", localSid(), "c");
  // SQLite compares text case-sensitively by default, so this also fixes the letter case in which
  // the stamp is stored.
  EXPECT_EQ(query("SELECT COUNT(*) FROM QeAction WHERE EventId = '" + batch.uuidString() + "';"),
            "2\n");
  const auto later = Uuid::random();
  ASSERT_EQ(db->actionsToReport(later)->size(), 1u);

  ASSERT_TRUE(db->deleteEventsToReport(batch));
  // Only the first batch goes: "a" and "b" disappear together with the one hash row of "a", while
  // "c", stamped by the later batch, stays.
  EXPECT_EQ(query("SELECT FilePath FROM QeAction; SELECT COUNT(*) FROM QeActionFileHash;"),
            "/bin/c\n0\n");
  ASSERT_TRUE(db->clearEventsToReport(later));
  EXPECT_EQ(query("SELECT COUNT(*) FROM QeAction WHERE EventId IS NULL;"), "1\n");
  // Ids that match no row change nothing.
  EXPECT_TRUE(db->deleteEventsToReport(Uuid::random()));
  // Matching no row counts as success, so these calls must return true without touching "c".
  EXPECT_TRUE(db->clearEventsToReport(Uuid::random()));

  // Rows a run that died left stamped all go back.
  ASSERT_EQ(db->justificationsToReport(later)->size(), 0u);
  // The batch id was released above, so it can take the same row again.
  ASSERT_EQ(db->actionsToReport(later)->size(), 1u);
  // The result is the number of rows released: one action and no justification make 1.
  EXPECT_EQ(db->releaseAllEventsToReport(), 1);
  EXPECT_EQ(query("SELECT COUNT(*) FROM QeAction WHERE EventId IS NULL;"), "1\n");
}

TEST_F(EventDatabaseTest, RowsReadIntoRecordsWithUnreadableValuesLeftOut) {
  // Called for its effect: the file and its tables must exist before the tool inserts rows.
  database();
  // Written as the framework would, with values a reader may meet.
  query(
      "INSERT INTO QeAction (Id) VALUES (7);"
      "INSERT INTO QeAction (Id, FilePath, UserSid, PolicyId, ActionsAppliedUTC, CommandLine)"
      " VALUES (8, '/bin/x', 'S-1-5-21-1', '9a3e5c1d-0b7f-4e2a-8c6d-1f2e3d4c5b6a',"
      " '2026-03-04T05:06:07.089Z', 'x');"
      "INSERT INTO QeAction (Id, PolicyId, ActionsAppliedUTC) VALUES (9, 'not-a-guid', 'later');");
  const auto actions = database()->actionsToReport(Uuid::random());
  ASSERT_TRUE(actions);
  ASSERT_EQ(actions->size(), 3u);
  // Equality covers every field, so this also proves that all the other columns of row 7 came back
  // empty.
  EXPECT_EQ((*actions)[0], Action{.actionId = 7});
  EXPECT_EQ((*actions)[0].description(), "QeAction\nactionId: 7");
  // The row holds the GUID in lower case; comparing parsed values makes the letter case
  // irrelevant.
  EXPECT_EQ((*actions)[1].policyId, uuidLiteral("9A3E5C1D-0B7F-4E2A-8C6D-1F2E3D4C5B6A"));
  EXPECT_EQ((*actions)[1].description(),
            "QeAction\nactionId: 8\nfilePath: /bin/x\nuserSid: S-1-5-21-1\n"
            "policyId: 9A3E5C1D-0B7F-4E2A-8C6D-1F2E3D4C5B6A\n"
            "actionsAppliedUTC: 2026-03-04T05:06:07.089Z\ncommandLine: x");
  // Row 9 keeps its id and loses only the two unreadable values, each of which leaves its own log
  // line.
  EXPECT_EQ((*actions)[2], Action{.actionId = 9});
  EXPECT_TRUE(log_->contains("QeAction row 9: the value of PolicyId cannot be read"));
  EXPECT_TRUE(log_->contains("QeAction row 9: the value of ActionsAppliedUTC cannot be read"));
}

// Of the six hash rows inserted, "AAAA" and "DDDD" are usable. The others lack an algorithm, a
// hash or an action, or name an algorithm that is not known.
TEST_F(EventDatabaseTest, HashRowsBecomeFileHashesInOrderWithoutTheUnusableOnes) {
  database();
  const auto sha256 = HashAlgorithm::sha256().uuid().uuidString();
  // Lower case on purpose, to show that the algorithm is matched whatever the letter case of its
  // id.
  const auto sha1 = HashAlgorithm::sha1().uuid().lowercaseString();
  query(
      "INSERT INTO QeAction (Id, FilePath) VALUES (1, '/bin/a');"
      "INSERT INTO QeActionFileHash (QeActionId, AlgorithmId, HashBase64) VALUES"
      " (1, '" +
      sha256 + "', 'AAAA'), (1, NULL, 'BBBB'), (1, '" + sha256 +
      "', NULL),"
      " (1, '00000000-1111-2222-3333-444444444444', 'CCCC'), (1, '" +
      sha1 +
      "', 'DDDD'),"
      " (NULL, '" +
      sha1 + "', 'EEEE');");
  const auto db = database();
  // Only the action's id is filled in, which is enough to find its hashes.
  const auto hashes = db->genericActionFileHashes(Action{.actionId = 1});
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes[0].algorithmId, HashAlgorithm::sha256());
  EXPECT_EQ(hashes[0].hashBase64, "AAAA");
  EXPECT_EQ(hashes[1].algorithmId, HashAlgorithm::sha1());
  EXPECT_EQ(hashes[1].hashBase64, "DDDD");
  EXPECT_FALSE(hashes[0].id || hashes[0].fileItemId);
  EXPECT_TRUE(db->genericActionFileHashes(Action{.actionId = 2}).empty());

  // A batch's hash rows at once, by row, in the same order; other rows' hashes are not read.
  query(
      "INSERT INTO QeAction (Id, FilePath) VALUES (2, '/bin/b'), (3, '/bin/c');"
      "INSERT INTO QeActionFileHash (QeActionId, AlgorithmId, HashBase64) VALUES (3, '" +
      sha1 + "', 'FFFF');");
  const auto batch = Uuid::random();
  ASSERT_TRUE(db->actionsToReport(batch));
  // All three rows were stamped by the batch; clearing row 3 takes it out again, so its hash
  // "FFFF" must not appear below.
  query("UPDATE QeAction SET EventId = NULL WHERE Id = 3;");
  const auto byRow = db->actionFileHashesOfBatch(batch);
  ASSERT_TRUE(byRow);
  // Row 1 is the only key: row 2 is in the batch but has no hashes, and row 3 has left it.
  ASSERT_EQ(byRow->size(), 1u);
  ASSERT_EQ(byRow->count(1), 1u);
  const auto batchHashes = EventDatabase::fileHashes(byRow->at(1));
  ASSERT_EQ(batchHashes.size(), 2u);
  EXPECT_EQ(batchHashes[0].hashBase64, "AAAA");
  EXPECT_EQ(batchHashes[1].hashBase64, "DDDD");
  EXPECT_TRUE(db->justificationFileHashesOfBatch(batch)->empty());
}

// Taking a known file marks it processed, so a second call finds nothing; its rights are then read
// and deleted separately.
TEST_F(EventDatabaseTest, KnownFilesAreTakenOnceAndOnlyTheRightsReadAreDeleted) {
  auto& rows = writer();
  rows.addKnownFile("/bin/a", false);
  rows.addRights({"right.one"}, "/bin/a");
  const auto db = database();
  const auto files = db->filesToReport();
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  // The record shows the flag as it was before the taking changed it.
  EXPECT_FALSE(files->front().isProcessed);
  EXPECT_TRUE(db->filesToReport()->empty());
  const auto rights = db->rights(files->front());
  ASSERT_TRUE(rights);
  ASSERT_EQ(rights->size(), 1u);
  EXPECT_EQ(rights->front().rightName, "right.one");

  // A right recorded after the reading is not lost by the deletion.
  rows.addRights({"right.two"}, "/bin/a");
  // Deletes the rights that were read, not all rights of the file, so "right.two" survives.
  ASSERT_TRUE(db->deleteRights(*rights));
  // Processed is 0 again at the end, which leaves the file due for another report that can carry
  // "right.two".
  EXPECT_EQ(query("SELECT RightName FROM QeRights; SELECT Processed FROM QeFiles;"),
            "right.two\n0\n");
}

// Four threads take five batches each from one shared database, 20 batches in all, competing for
// 300 rows.
TEST_F(EventDatabaseTest, ConcurrentBatchesNeverShareARow) {
  for (int i = 0; i < 300; ++i)
    writer().addFeedbackEvent(kLocalPolicy, {}, "/bin/" + std::to_string(i), localSid(), "x");
  const auto db = database();
  std::vector<std::future<std::size_t>> takers;
  for (int i = 0; i < 4; ++i)
    takers.push_back(std::async(std::launch::async, [db] {
      std::size_t taken = 0;
      // Each round uses a new batch id, so no call can meet rows stamped under its own id earlier.
      for (int round = 0; round < 5; ++round) taken += db->actionsToReport(Uuid::random())->size();
      return taken;
    }));
  std::size_t total = 0;
  // get() waits for the thread and rethrows what it threw, so a failed taker fails the test.
  for (auto& taker : takers) total += taker.get();
  // A row handed to two batches would push the sum above 300, and a row missed by all of them
  // would pull it below.
  EXPECT_EQ(total, 300u);
}

}  // namespace
