/*
 * Each test drives a ClientItemDatabase on a real file in a temporary directory and checks it from
 * two sides: through the values its methods return, and through sqliteTool, which runs SQL on the
 * same file. The second side is also used to prepare old layouts, add triggers that refuse writes
 * and plant damaged rows, so that failures come from SQLite itself. The fixture holds the path and
 * opens the database; a test that needs an older file writes it before that opening. Results are
 * unwrapped by ok() where a value is compared, while expected failures are tested on the result
 * itself.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "testing/support/SqliteTool.h"
#include "testing/support/TempDir.h"
#include "zvcored/clientitems/ClientItemDatabase.h"

using namespace zv;
using testing_support::readFile;
using testing_support::sqliteTool;

namespace {

// Each parse result is dereferenced without a check, so these literals have to be ones that
// Uuid::parse() accepts.
const Uuid kPolicyType = *Uuid::parse("84296579-224e-4919-ba98-abf3f3616af9");
const Uuid kFilterType = *Uuid::parse("78c51630-25b6-4222-9c4d-3441a98fc3fc");
const Uuid kSubtype = *Uuid::parse("11111111-0000-0000-0000-000000000001");
// The item ids are written in upper case on purpose: save() stores them as lower-case text, so a
// lookup by these constants and a comparison with raw SQL output exercise the difference in case.
const Uuid kA = *Uuid::parse("AAAAAAAA-0000-0000-0000-00000000000A");
const Uuid kB = *Uuid::parse("BBBBBBBB-0000-0000-0000-00000000000B");
const Uuid kC = *Uuid::parse("CCCCCCCC-0000-0000-0000-00000000000C");

// The layout the enforcement framework reads, statement by statement.
const std::vector<std::string> kSchema = {
    "CREATE TABLE ClientItem (Guid TEXT PRIMARY KEY NOT NULL COLLATE NOCASE, ClientGuid TEXT "
    "COLLATE NOCASE, TypeGuid TEXT COLLATE NOCASE, SubTypeGuid TEXT COLLATE NOCASE, ServerHash "
    "TEXT, ClientHash TEXT, Xml TEXT, LastModified INTEGER NOT NULL, Enabled BOOLEAN NOT NULL "
    "DEFAULT 0);",
    "CREATE TABLE ClientItemPassword (Guid TEXT PRIMARY KEY NOT NULL COLLATE NOCASE, "
    "PasswordHash TEXT, Password TEXT, LastModified INTEGER NOT NULL);",
    "CREATE TABLE ClientItemRequest (Guid TEXT PRIMARY KEY NOT NULL COLLATE NOCASE, "
    "LastRequested INTEGER NOT NULL);",
    "CREATE TABLE ClientItemUnknown (Guid TEXT PRIMARY KEY NOT NULL COLLATE NOCASE, "
    "LastRequested INTEGER NOT NULL);",
    "CREATE TABLE ClientItemJitAdminRequest (PolicyId TEXT PRIMARY KEY NOT NULL COLLATE NOCASE, "
    "ActionId TEXT NOT NULL COLLATE NOCASE);",
    "CREATE TABLE ClientItemHeldVersion (Guid TEXT PRIMARY KEY NOT NULL COLLATE NOCASE, "
    "ClientGuid TEXT COLLATE NOCASE, TypeGuid TEXT COLLATE NOCASE, SubTypeGuid TEXT COLLATE "
    "NOCASE, ServerHash TEXT, ClientHash TEXT, Xml TEXT, LastModified INTEGER NOT NULL, Enabled "
    "BOOLEAN NOT NULL DEFAULT 0);",
    "CREATE INDEX IDX_ClientItem_Guid ON ClientItem(Guid COLLATE NOCASE);",
    "CREATE INDEX IDX_ClientItem_Type ON ClientItem(TypeGuid, SubTypeGuid, Guid COLLATE NOCASE);",
    "CREATE INDEX IDX_ClientItemPassword_Guid ON ClientItemPassword(Guid COLLATE NOCASE);",
    "CREATE INDEX IDX_ClientItemRequest_Guid ON ClientItemRequest(Guid COLLATE NOCASE);",
    "CREATE INDEX IDX_ClientItemUnknown_Guid ON ClientItemUnknown(Guid COLLATE NOCASE);",
    "CREATE TABLE ClientItemMigration (Identifier TEXT PRIMARY KEY NOT NULL);",
};

// The value of a database result, failing the test on an error.
template <typename T>
T ok(std::expected<T, DatabaseError> result) {
  // The check has to be EXPECT, because the ASSERT macros need a function that returns void. The
  // message after << is evaluated only on failure, so error() is not called on a result that holds
  // a value.
  EXPECT_TRUE(result) << result.error().description();
  // After a failure the caller goes on with a default value, which is why T must be
  // default-constructible; the test is already marked as failed by then.
  return result ? std::move(*result) : T{};
}

// Takes a copy, so kSchema keeps its own order. Comparing sorted lists makes the schema checks
// independent of the order in which tables and indexes were created.
std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::ranges::sort(lines);
  return lines;
}

// Builds a complete item with the same subtype, xml and hashes each time, so two calls with equal
// arguments compare equal and a saved item can be checked against a fresh call.
ClientItem item(const Uuid& id, std::optional<Uuid> type = kPolicyType,
                std::int64_t lastModified = 1000, bool enabled = false) {
  return ClientItem{.itemId = id,
                    .clientClassId = kSubtype,
                    .typeId = type,
                    .subtypeId = kSubtype,
                    .xml = "<x/>",
                    .serverHash = "h",
                    .clientHash = "h",
                    .lastModifiedTimeAsMillisecondsSince1970 = lastModified,
                    .enabled = enabled};
}

// GoogleTest constructs a new fixture object for each test, so no test sees the file of another.
class ClientItemDatabaseTest : public ::testing::Test {
 protected:
  // Reports a failed opening and returns null, so callers assert on the pointer before they use
  // it. Tests that expect the opening to fail call ClientItemDatabase::create() directly instead.
  std::unique_ptr<ClientItemDatabase> open(ClientItemDatabase::Options options = {}) {
    auto database = ClientItemDatabase::create(file_, options);
    EXPECT_TRUE(database) << database.error().description();
    return database ? std::move(*database) : nullptr;
  }

  testing_support::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it. The ClientItems directory need not
  // exist for open(), which creates it; tests that write the file with sqliteTool first have to
  // create it themselves.
  std::filesystem::path file_ = dir_ / "ClientItems" / "PLATFORM.localhost.v1._CIC2.db";
};

}  // namespace

TEST_F(ClientItemDatabaseTest, AFreshFileIsRootOnlyWithTheWholeLayoutAndEveryMigration) {
  // The returned pointer is a temporary that dies with this statement, so the database object is
  // gone before the file is examined.
  ASSERT_TRUE(open());
  struct stat status {};
  ASSERT_EQ(::stat(file_.c_str(), &status), 0);
  // The mask 07777 covers the set-id and sticky bits too, so the mode must be exactly read and
  // write for the owner.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(testing_support::sqliteSchema(file_), sorted(kSchema));
  // Ordering by rowid gives the order of insertion, which shows the order in which the migrations
  // ran.
  EXPECT_EQ(sqliteTool(file_, "SELECT Identifier FROM ClientItemMigration ORDER BY rowid"),
            "UpgradeLegacySchema\nCreateClientItemJITAdminRequest\nCreateClientItemHeldVersion\n");
  // WAL mode is recorded in the database file and would be seen by this separate connection;
  // "delete" shows that the file uses a rollback journal.
  EXPECT_EQ(sqliteTool(file_, "PRAGMA journal_mode"), "delete\n");

  ::chmod(file_.c_str(), 0644);
  // The dump holds the schema and all rows, so a migration that ran or was recorded again on the
  // second opening would change it. The mode, just widened to 0644, must be brought back to 0600
  // by that opening.
  const auto before = sqliteTool(file_, ".dump");
  ASSERT_TRUE(open());
  EXPECT_EQ(sqliteTool(file_, ".dump"), before);
  ASSERT_EQ(::stat(file_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(ClientItemDatabaseTest, ALegacyFileKeepsItsRowsUnderTheCurrentLayout) {
  std::filesystem::create_directories(file_.parent_path());
  // Differs from kSchema in several ways at once: no NOCASE collation, no keys on three tables,
  // some indexes absent, and no tables for requests by policy, held versions or migrations. The
  // ids are stored in both cases, so the lookups below must work for either.
  sqliteTool(
      file_,
      "CREATE TABLE ClientItem (Guid TEXT PRIMARY KEY, ClientGuid TEXT, TypeGuid TEXT, "
      "SubTypeGuid TEXT, ServerHash TEXT, ClientHash TEXT, Xml TEXT, LastModified INTEGER, "
      "Enabled INTEGER);"
      "CREATE INDEX IDX_ClientItem_Guid ON ClientItem(Guid);"
      "CREATE TABLE ClientItemPassword (Guid TEXT, PasswordHash TEXT, Password TEXT, "
      "LastModified INTEGER);"
      "CREATE TABLE ClientItemRequest (Guid TEXT, LastRequested INTEGER);"
      "CREATE TABLE ClientItemUnknown (Guid TEXT, LastRequested INTEGER);"
      "CREATE INDEX IDX_ClientItemUnknown_Guid ON ClientItemUnknown(Guid);"
      "INSERT INTO ClientItem VALUES ('AAAAAAAA-0000-0000-0000-00000000000A', NULL, "
      "'84296579-224E-4919-BA98-ABF3F3616AF9', NULL, 'h', 'h', '<x/>', 5000, 1);"
      "INSERT INTO ClientItemPassword VALUES ('bbbbbbbb-0000-0000-0000-00000000000b', '', "
      "'secret', 17);"
      "INSERT INTO ClientItemUnknown VALUES ('cccccccc-0000-0000-0000-00000000000c', 3000);");
  auto database = open();
  ASSERT_TRUE(database);
  EXPECT_EQ(testing_support::sqliteSchema(file_), sorted(kSchema));

  const auto stored = database->clientItem(kA);
  // Two levels are checked: the outer result tells whether the read worked, the inner optional
  // whether a row was found.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->typeId, kPolicyType);
  EXPECT_TRUE((*stored)->enabled);
  EXPECT_EQ(ok(database->encryptedClientPassword(kB)), std::optional<std::string>("secret"));
  EXPECT_EQ(database->clientItemUnknowns()->size(), 1u);
  EXPECT_EQ(database->clientItems(kPolicyType, true)->size(), 1u);
  // The old file had no such table, so an empty answer instead of an error shows that the opening
  // added it.
  EXPECT_EQ(ok(database->clientItemJitAdminRequest()), std::nullopt);
  // The stored upper-case key text stays as it was.
  EXPECT_EQ(sqliteTool(file_, "SELECT Guid FROM ClientItem"),
            "AAAAAAAA-0000-0000-0000-00000000000A\n");
}

TEST_F(ClientItemDatabaseTest, AFailedUpgradeLeavesTheFileAsItWas) {
  // Each layout stops the upgrade for a different reason: the current ClientItem has nine columns,
  // 'abc' and 'ABC' are one key under a NOCASE primary key, and the last holds a name that the
  // rebuild needs for itself.
  const std::string layouts[] = {
      // ClientItem with eight columns
      "CREATE TABLE ClientItem (Guid TEXT, ClientGuid TEXT, TypeGuid TEXT, SubTypeGuid TEXT, "
      "ServerHash TEXT, ClientHash TEXT, Xml TEXT, LastModified INTEGER);"
      "INSERT INTO ClientItem VALUES ('a', NULL, NULL, NULL, NULL, NULL, NULL, 1);",
      // two ids that differ only in case
      "CREATE TABLE ClientItemUnknown (Guid TEXT, LastRequested INTEGER);"
      "INSERT INTO ClientItemUnknown VALUES ('abc', 1), ('ABC', 2);",
      // a leftover table of the rebuild
      "CREATE TABLE ClientItemRequest (Guid TEXT, LastRequested INTEGER);"
      "CREATE TABLE ClientItemRequest_New (Guid TEXT);",
  };
  for (const auto& layout : layouts) {
    // Removing the directory, not just the file, also clears away any journal of the previous
    // round.
    std::filesystem::remove_all(file_.parent_path());
    std::filesystem::create_directories(file_.parent_path());
    sqliteTool(file_, layout);
    const auto before = readFile(file_);
    const auto failed = ClientItemDatabase::create(file_);
    EXPECT_FALSE(failed) << layout;
    // Compares the files byte by byte, so even a migration table left behind would be noticed.
    // EXPECT_TRUE with == keeps the binary contents out of the failure message, which EXPECT_EQ
    // would print.
    EXPECT_TRUE(readFile(file_) == before) << layout;
  }
}

TEST_F(ClientItemDatabaseTest, ARequestTableWithoutItsMigrationRecordFailsTheOpening) {
  std::filesystem::create_directories(file_.parent_path());
  sqliteTool(file_, "CREATE TABLE ClientItemJitAdminRequest (PolicyId TEXT, ActionId TEXT);");
  EXPECT_FALSE(ClientItemDatabase::create(file_));
  // The first migration stays recorded although the opening failed at the next one, whose table is
  // already there. Migrations are thus committed one by one, and a failure does not take back
  // those before it.
  EXPECT_EQ(sqliteTool(file_, "SELECT Identifier FROM ClientItemMigration"),
            "UpgradeLegacySchema\n");
}

TEST_F(ClientItemDatabaseTest, ItemsAreFoundWhateverTheCaseAndFilteredByTypeAndFlag) {
  auto database = open();
  ASSERT_TRUE(database);
  ASSERT_TRUE(database->save(item(kA, kPolicyType, 5000, true)));
  ASSERT_TRUE(database->save(item(kB, kPolicyType, 7000, false)));
  ASSERT_TRUE(database->save(item(kC, kFilterType, 3000)));
  // This item has neither type nor subtype, which makes it the row that the filters and
  // mostRecentlyModified() below have to treat specially.
  ASSERT_TRUE(
      database->save(ClientItem{.itemId = *Uuid::parse("dddddddd-0000-0000-0000-00000000000d")}));
  // LIKE ignores ASCII case in SQLite, so the row would be found either way; the expected output
  // is what proves the lower-case storage.
  EXPECT_EQ(sqliteTool(file_, "SELECT Guid, TypeGuid FROM ClientItem WHERE Guid LIKE 'a%'"),
            "aaaaaaaa-0000-0000-0000-00000000000a|84296579-224e-4919-ba98-abf3f3616af9\n");

  EXPECT_EQ(database->clientItem(kA)->value(), item(kA, kPolicyType, 5000, true));
  // Without a type the subtype is not applied: all four items come back, even the one that has no
  // subtype. With a type it does count, so kPolicyType gives 2 with kSubtype but 0 with
  // kFilterType.
  EXPECT_EQ(database->clientItems(std::nullopt, kSubtype)->size(), 4u);
  EXPECT_EQ(database->clientItems(kPolicyType, std::nullopt)->size(), 2u);
  EXPECT_EQ(database->clientItems(kPolicyType, kSubtype)->size(), 2u);
  EXPECT_EQ(database->clientItems(kPolicyType, kFilterType)->size(), 0u);
  // The flag false means no restriction, not "disabled only": it returns both policies, while true
  // returns just the enabled kA.
  EXPECT_EQ(database->clientItems(kPolicyType, false)->size(), 2u);
  ASSERT_EQ(database->clientItems(kPolicyType, true)->size(), 1u);
  EXPECT_EQ(database->clientItems(kPolicyType, true)->front().itemId, kA);

  // An id without a row is left out of the map and is no error, so three ids give two entries.
  const auto map = database->clientItems(std::vector<Uuid>{kA, kC, Uuid::random()});
  ASSERT_TRUE(map);
  EXPECT_EQ(map->size(), 2u);
  EXPECT_TRUE(map->contains(kA) && map->contains(kC));
  EXPECT_TRUE(database->clientItems(std::vector<Uuid>{})->empty());

  // The newest change among items that are not policies; rows without a type never count.
  EXPECT_EQ(ok(database->mostRecentlyModified(kPolicyType)),
            std::optional(ClientItemDatabase::Date(std::chrono::milliseconds(3000))));
  // Deleting an item that is already gone succeeds as well. Afterwards only policies and the row
  // without a type remain, so there is no date to report.
  ASSERT_TRUE(database->deleteClientItem(item(kC)));
  ASSERT_TRUE(database->deleteClientItem(item(kC)));
  EXPECT_EQ(ok(database->mostRecentlyModified(kPolicyType)), std::nullopt);
}

// The ids one item names are recorded in one transaction (one wait for the disk, not one per
// id): a failure part-way records none of them.
TEST_F(ClientItemDatabaseTest, WantedIdsAreRecordedAllAtOnceOrNotAtAll) {
  auto database = open();
  ASSERT_TRUE(database);
  // RAISE(ABORT) undoes only the statement that failed. If kA and kB were inserted by earlier
  // statements, they would stay unless the surrounding transaction is rolled back.
  sqliteTool(file_,
             "CREATE TRIGGER refuseC BEFORE INSERT ON ClientItemUnknown "
             "WHEN NEW.Guid = 'cccccccc-0000-0000-0000-00000000000c' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_FALSE(database->registerInterest({kA, kB, kC}));
  EXPECT_TRUE(database->clientItemUnknowns()->empty()) << "nothing of a failed registration stays";

  sqliteTool(file_, "DROP TRIGGER refuseC;");
  ASSERT_TRUE(database->registerInterest({kA, kB, kC}));
  EXPECT_EQ(database->clientItemUnknowns()->size(), 3u);
}

TEST_F(ClientItemDatabaseTest, WantedIdsAreRecordedUntilTheirItemIsFirstStored) {
  auto database = open();
  ASSERT_TRUE(database);
  ASSERT_TRUE(database->save(item(kA)));
  EXPECT_TRUE(database->registerInterest({})->empty());
  // kA is stored, so it is returned and not recorded. kB is not stored and is named twice, yet it
  // must give a single row and no error.
  const auto found = database->registerInterest({kA, kB, kB});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().itemId, kA);
  const auto unknowns = database->clientItemUnknowns();
  ASSERT_EQ(unknowns->size(), 1u);
  EXPECT_EQ(unknowns->front().guid, kB);
  EXPECT_EQ(unknowns->front().lastRequested % 1000, 0);

  // The three outcomes are a stored item, a recorded unknown id, and neither; in the last case the
  // answer still carries the id that was asked for.
  EXPECT_TRUE(database->itemOrUnknown(kA)->clientItem());
  EXPECT_TRUE(database->itemOrUnknown(kB)->clientItemUnknown());
  EXPECT_TRUE(database->itemOrUnknown(kC)->isNone());
  EXPECT_EQ(database->itemOrUnknown(kC)->itemId, kC);

  // The row for kC is there as a control: the count of 1 below shows that storing kB removed the
  // record of kB alone.
  ASSERT_TRUE(database->save(ClientItemUnknown{kC, 1000}));
  ASSERT_TRUE(database->save(item(kB)));
  EXPECT_EQ(ok(database->clientItemUnknown(kB)), std::nullopt);
  ASSERT_TRUE(database->save(item(kB)));
  EXPECT_EQ(database->clientItemUnknowns()->size(), 1u);
  // The upper-case literal matches the lower-case row through the column's NOCASE collation, and
  // the count of 1 shows that the second save updated the row.
  EXPECT_EQ(
      sqliteTool(
          file_,
          "SELECT COUNT(*) FROM ClientItem WHERE Guid = 'BBBBBBBB-0000-0000-0000-00000000000B'"),
      "1\n");
  EXPECT_EQ(sqliteTool(file_, "SELECT COUNT(*) FROM ClientItemRequest"), "0\n");
}

TEST_F(ClientItemDatabaseTest, PasswordsAreBoundAsTheyAreAndStampedInSeconds) {
  auto database = open();
  ASSERT_TRUE(database);
  EXPECT_EQ(ok(database->encryptedClientPassword(kA)), std::nullopt);
  ASSERT_TRUE(database->addEncryptedClientPassword(kA, "first", "x"));
  const std::string tricky = "p'); DROP TABLE ClientItem; --";
  // The second call for the same id replaces both the hash and the password. The quote and the SQL
  // in the text must come back unchanged, and an empty hash must come back as an empty string, not
  // as absent.
  ASSERT_TRUE(database->addEncryptedClientPassword(kA, "", tricky));
  EXPECT_EQ(ok(database->encryptedClientPassword(kA)), std::optional(tricky));
  EXPECT_EQ(ok(database->clientPasswordHash(kA)), std::optional<std::string>(""));
  // One row, with a stamp of ten digits: the present time has ten digits in seconds since 1970 and
  // thirteen in milliseconds.
  EXPECT_EQ(sqliteTool(file_, "SELECT COUNT(*), length(LastModified) FROM ClientItemPassword"),
            "1|10\n");
  // A row whose password is NULL reads the same as no row at all.
  sqliteTool(file_, "UPDATE ClientItemPassword SET Password = NULL");
  EXPECT_EQ(ok(database->encryptedClientPassword(kA)), std::nullopt);
}

TEST_F(ClientItemDatabaseTest, TheJitAdminRequestIsClearedWhole) {
  auto database = open();
  ASSERT_TRUE(database);
  EXPECT_EQ(ok(database->clearClientItemJitAdminRequest()), 0);
  ASSERT_TRUE(database->save(ClientItemJitAdminRequest{kA, kB}));
  // PolicyId is the key, so this replaces the action kB by kC. With the later row for policy kB
  // the table holds two rows, which is the number the clearing returns.
  ASSERT_TRUE(database->save(ClientItemJitAdminRequest{kA, kC}));
  EXPECT_EQ(ok(database->clientItemJitAdminRequest()),
            std::optional(ClientItemJitAdminRequest{kA, kC}));
  ASSERT_TRUE(database->save(ClientItemJitAdminRequest{kB, kC}));
  EXPECT_EQ(ok(database->clearClientItemJitAdminRequest()), 2);
  EXPECT_EQ(ok(database->clientItemJitAdminRequest()), std::nullopt);
}

TEST_F(ClientItemDatabaseTest, TheJitAdminRequestIsReplacedInOneTransaction) {
  auto database = open();
  ASSERT_TRUE(database);
  ASSERT_TRUE(database->save(ClientItemJitAdminRequest{kA, kB}));
  auto replaced = ok(database->replaceClientItemJitAdminRequest(ClientItemJitAdminRequest{kC, kA}));
  EXPECT_EQ(replaced.cleared, 1);
  EXPECT_TRUE(replaced.saved);
  EXPECT_EQ(sqliteTool(file_, "SELECT PolicyId, ActionId FROM ClientItemJitAdminRequest"),
            "cccccccc-0000-0000-0000-00000000000c|aaaaaaaa-0000-0000-0000-00000000000a\n");
  // Passing no request only clears. With nothing to write, saved is still true, so false is kept
  // for a new row that was refused.
  replaced = ok(database->replaceClientItemJitAdminRequest(std::nullopt));
  EXPECT_EQ(replaced.cleared, 1);
  EXPECT_TRUE(replaced.saved);
  EXPECT_EQ(ok(database->clientItemJitAdminRequest()), std::nullopt);
}

// Whatever way a trigger refuses the new row, no outdated request stays in force: the clearing
// is committed alone and the failure is reported.
TEST_F(ClientItemDatabaseTest, ARefusedRequestRowLeavesTheTableEmptyAndIsReported) {
  // SQLite ends each case differently. ABORT undoes the insert and keeps the transaction. FAIL
  // after the insert leaves the new row in place. ROLLBACK ends the whole transaction and so
  // brings the old row back. IGNORE skips the row and reports no error, so the return code alone
  // does not show the refusal.
  const std::vector<std::pair<std::string, std::string>> triggers{
      {"abort before",
       "BEFORE INSERT ON ClientItemJitAdminRequest BEGIN SELECT RAISE(ABORT, 'no'); END"},
      {"fail after",
       "AFTER INSERT ON ClientItemJitAdminRequest BEGIN SELECT RAISE(FAIL, 'no'); END"},
      {"rollback",
       "BEFORE INSERT ON ClientItemJitAdminRequest BEGIN SELECT RAISE(ROLLBACK, 'no'); END"},
      {"ignore", "BEFORE INSERT ON ClientItemJitAdminRequest BEGIN SELECT RAISE(IGNORE); END"},
  };
  for (const auto& [name, trigger] : triggers) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(file_.parent_path());
    auto database = open();
    ASSERT_TRUE(database);
    ASSERT_TRUE(database->save(ClientItemJitAdminRequest{kA, kB}));
    sqliteTool(file_, "CREATE TRIGGER refuse " + trigger);
    const auto replaced =
        ok(database->replaceClientItemJitAdminRequest(ClientItemJitAdminRequest{kC, kA}));
    // The refusal is reported inside a successful result: one row cleared and nothing saved, also
    // in the rollback case, where SQLite itself had undone the deletion.
    EXPECT_EQ(replaced.cleared, 1);
    EXPECT_FALSE(replaced.saved);
    // Counted over another connection, so the empty table has been committed and is not just the
    // view of an open transaction.
    EXPECT_EQ(sqliteTool(file_, "SELECT COUNT(*) FROM ClientItemJitAdminRequest"), "0\n");
    // The connection is usable afterwards.
    sqliteTool(file_, "DROP TRIGGER refuse");
    EXPECT_TRUE(
        ok(database->replaceClientItemJitAdminRequest(ClientItemJitAdminRequest{kC, kA})).saved);
  }

  // A table that cannot be cleared keeps its row, and nothing is written.
  std::filesystem::remove_all(file_.parent_path());
  auto database = open();
  ASSERT_TRUE(database);
  ASSERT_TRUE(database->save(ClientItemJitAdminRequest{kA, kB}));
  sqliteTool(file_,
             "CREATE TRIGGER keep BEFORE DELETE ON ClientItemJitAdminRequest "
             "BEGIN SELECT RAISE(ABORT, 'kept'); END");
  // Here the result itself is an error, unlike a refused insert, because the old request is still
  // in force.
  EXPECT_FALSE(database->replaceClientItemJitAdminRequest(ClientItemJitAdminRequest{kC, kA}));
  EXPECT_EQ(ok(database->clientItemJitAdminRequest()),
            std::optional(ClientItemJitAdminRequest{kA, kB}));
}

TEST_F(ClientItemDatabaseTest, ItemsOfATypeComeInTheOrderTheyWereFirstStored) {
  auto database = open();
  ASSERT_TRUE(database);
  // The order C, A, B differs from the order of the ids, so a result sorted by Guid would fail.
  for (const auto& id : {kC, kA, kB}) ASSERT_TRUE(database->save(item(id)));
  // Saving again keeps a row's place.
  ASSERT_TRUE(database->save(item(kC, kPolicyType, 2000)));
  std::vector<Uuid> ids;
  for (const auto& stored : ok(database->clientItems(kPolicyType, false)))
    ids.push_back(stored.itemId);
  EXPECT_EQ(ids, (std::vector<Uuid>{kC, kA, kB}));
}

TEST_F(ClientItemDatabaseTest, AnUnreadableRowFailsTheWholeRead) {
  auto database = open();
  ASSERT_TRUE(database);
  ASSERT_TRUE(database->save(item(kA)));
  // The rows hold an id in a form that is not accepted, an empty type, which unlike NULL does not
  // count as "no type", and text in an INTEGER column, which SQLite keeps as text when it cannot
  // convert it.
  const std::string rows[] = {
      "INSERT INTO ClientItem (Guid, LastModified) VALUES ('{aaaa}', 1)",
      "INSERT INTO ClientItem (Guid, TypeGuid, LastModified) VALUES "
      "('eeeeeeee-0000-0000-0000-00000000000e', '', 1)",
      "INSERT INTO ClientItem (Guid, LastModified) VALUES "
      "('eeeeeeee-0000-0000-0000-00000000000e', 'soon')",
  };
  for (const auto& row : rows) {
    // Removes the bad row of the previous round and keeps kA, so each read meets one good row and
    // one bad one; returning the good one alone would hide the damage.
    sqliteTool(file_,
               "DELETE FROM ClientItem WHERE Guid <> 'aaaaaaaa-0000-0000-0000-00000000000a'");
    sqliteTool(file_, row);
    const auto all = database->clientItems(std::nullopt, std::nullopt);
    ASSERT_FALSE(all) << row;
    EXPECT_EQ(all.error().code, DatabaseError::Code::unreadableRow);
  }
}

TEST_F(ClientItemDatabaseTest, AWriteWaitsForAnotherWritersLockUpToTheBusyTimeOut) {
  auto database = open({.busyTimeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(database);
  auto other = SqliteDatabase::open(file_, SqliteDatabase::Mode::readWrite, {});
  ASSERT_TRUE(other);
  // BEGIN IMMEDIATE takes the write lock at once, without writing anything, so the save below is
  // certain to meet it.
  ASSERT_TRUE((*other)->run("BEGIN IMMEDIATE"));
  const auto started = std::chrono::steady_clock::now();
  const auto saved = database->save(item(kA));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().isBusy()) << saved.error().description();
  // The limit lies 50 ms below the time-out of 300 ms to allow for inexact waiting, yet it still
  // tells a real wait from an immediate refusal.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
  ASSERT_TRUE((*other)->run("ROLLBACK"));
  EXPECT_TRUE(database->save(item(kA)));
}
