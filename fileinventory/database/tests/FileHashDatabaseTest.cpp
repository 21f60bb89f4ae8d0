/*
 * Exercises FileHashDatabase against real files and a real SQLite file in temporary folders. The
 * fixture opens a new database for each test and writes files with a fixed time, so that dates can
 * be compared exactly. Tests act through the database object, then look at the stored rows with a
 * separate SQLite tool, by single queries or by a dump of everything. Comparing a dump from before
 * a call with one from after it shows that the call changed nothing.
 */
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileinventory/database/FileHashDatabase.h"
#include "fileinventory/database/FileUrl.h"
#include "testing/support/FifoAtPath.h"
#include "testing/support/SqliteTool.h"
#include "testing/support/TempDir.h"
#include "testing/support/WithoutCapabilities.h"

using namespace zv;
using namespace zv::fileinventory;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::writeFile;

namespace {

// In lower case on purpose of the check below: the database's file name is expected to hold it in
// upper case.
const Uuid kPlatformId = *Uuid::parse("0c1f3e55-7a2b-4d8e-9f60-123456789abc");
// 2023-11-14 22:13:20.123456789 UTC
const auto kWritten = std::chrono::system_clock::time_point(1700000000123456789ns);

class FileHashDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = FileHashDatabase::open(kPlatformId, "server.example", agent_.path());
    // A fatal failure here keeps the test body from running with a null database_.
    ASSERT_TRUE(opened) << opened.error().description();
    database_ = *opened;
    databaseFile_ = database_->databaseFile();
  }

  // A regular file written at kWritten.
  fs::path file(const std::string& name, const std::string& contents = "contents") {
    const auto path = fs::canonical(files_.path()) / name;
    writeFile(path, contents);
    setWritten(path, kWritten);
    return path;
  }
  static void setWritten(const fs::path& path, std::chrono::system_clock::time_point when) {
    // The file clock may have another epoch than the system clock, so the time is converted, not
    // copied.
    fs::last_write_time(path, std::chrono::file_clock::from_sys(when));
  }
  std::string dump() const { return testing_support::sqliteTool(databaseFile_, ".dump"); }
  std::string query(const std::string& sql) const {
    return testing_support::sqliteTool(databaseFile_, sql);
  }
  // Stores the file's hashes and returns its row. The file's time must not be before kWritten:
  // containsHashes gives no item for hashes older than the time asked, and value() would then
  // throw.
  FileItem hashed(const fs::path& path) {
    auto hashes = database_->updateHashes(path, std::nullopt, std::nullopt, provider_);
    EXPECT_TRUE(hashes && !hashes->empty());
    return database_->containsHashes(path, kWritten)->item.value();
  }

  testing_support::TempDir agent_{"zvfihagent"};
  testing_support::TempDir files_{"zvfihfiles"};
  // Two algorithms, so each hashed file has two fileHash rows; the counts of 2 in the tests come
  // from here.
  HashAlgorithmProvider provider_{{HashAlgorithm::sha256(), HashAlgorithm::md5()}};
  std::shared_ptr<FileHashDatabase> database_;
  fs::path databaseFile_;
};

TEST_F(FileHashDatabaseTest, TheFileIsNamedByPlatformAndServerAndIsRootsAlone) {
  const auto folder = agent_ / "FileInventory";
  EXPECT_EQ(database_->databaseFile(),
            folder / "0C1F3E55-7A2B-4D8E-9F60-123456789ABC.server.example_FIH.11.2.db");
  EXPECT_EQ(FileHashDatabase::fileName(kPlatformId, "host/path"),
            "0C1F3E55-7A2B-4D8E-9F60-123456789ABC.host.path_FIH.11.2.db");
  // Masking with perms::all compares the whole mode, so an extra bit for group or others fails the
  // check too.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(database_->databaseFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const auto path = file("kept");
  hashed(path);
  // The fixture's pointer goes first, so what the second open finds comes from the file on disk.
  database_.reset();
  auto again = FileHashDatabase::open(kPlatformId, "server.example", agent_.path());
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->containsHashes(path, kWritten)->current);
  // Each migration is listed once although the database was opened twice: opening again does not
  // repeat them.
  EXPECT_EQ(query("SELECT identifier FROM fileHashDatabaseMigrations"),
            "FileHashDatabaseV1\nFileHashDatabaseV2\nFileHashDatabaseV3\nFileHashDatabaseV4\n");

  // A slash inside a server name becomes a dot, as in "host.path" above, but a name that is empty
  // or only slashes is refused.
  for (const auto& [server, argument] :
       std::vector<std::pair<std::string, std::string>>{{"", "serverName"}, {"//", "serverName"}}) {
    const auto refused = FileHashDatabase::open(kPlatformId, server, agent_.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description(), "The argument \"" + argument + "\" was invalid.");
  }
  EXPECT_FALSE(FileHashDatabase::open(kPlatformId, "server.example", "relative/agent"));
}

// A scan looks up each file it meets by its folder and its name. Through an index on the folder
// alone each lookup read every file of the folder, so one folder of 100,000 files took 64 times as
// long as one of 10,000. A database made before the index gets it when it is opened.
TEST_F(FileHashDatabaseTest, AFileIsLookedUpByFolderAndNameInOneIndex) {
  for (int i = 0; i < 50; ++i) hashed(file("f" + std::to_string(i)));
  const std::string plan =
      "EXPLAIN QUERY PLAN SELECT id FROM fileItem WHERE fileDirectoryId = 1 AND name = 'f7'";
  // SQLite names the columns an index search uses in its plan; both must appear, as the folder
  // alone would still mean reading all of the folder's rows.
  EXPECT_NE(query(plan).find("(fileDirectoryId=? AND name=?)"), std::string::npos) << query(plan);

  database_.reset();
  // Both the index and the record of its migration go. With the record left in place, the
  // migration would count as done and the index would not come back.
  query(
      "DROP INDEX fileItem_on_fileDirectoryId_name; "
      "DELETE FROM fileHashDatabaseMigrations WHERE identifier = 'FileHashDatabaseV4'");
  // Proves that the index is really gone; otherwise the same check after reopening would pass
  // without showing anything.
  ASSERT_EQ(query(plan).find("name=?"), std::string::npos) << query(plan);
  auto reopened = FileHashDatabase::open(kPlatformId, "server.example", agent_.path());
  ASSERT_TRUE(reopened);
  EXPECT_NE(query(plan).find("(fileDirectoryId=? AND name=?)"), std::string::npos) << query(plan);
  EXPECT_TRUE((*reopened)->containsHashes(files_.path() / "f7", kWritten)->current);
  // Building the index on a filled table must keep its rows.
  EXPECT_EQ(query("SELECT count(*) FROM fileItem"), "50\n");
}

// Each row: what stands in the database, what is asked, what comes back.
TEST_F(FileHashDatabaseTest, FreshnessIsToTheMillisecond) {
  const auto path = file("app.bin");
  const auto item = hashed(path);
  EXPECT_EQ(databaseDateText(item.lastModifiedDate), "2023-11-14 22:13:20.123");
  struct Case {
    const char* label;
    std::chrono::system_clock::time_point asked;
    bool current;
  };
  // The stored time is 20.123. Asking with 40us more gives 20.123496789, which rounds to 20.123
  // and is current; 100us more gives 20.123556789, which rounds to 20.124 and is later than the
  // stored time. An earlier time is current because the hashes need only be at least as new as the
  // time asked.
  for (const auto& [label, asked, current] :
       std::vector<Case>{{"the same time", kWritten, true},
                         {"within the same millisecond", kWritten + 40us, true},
                         {"rounded up to the next millisecond", kWritten + 100us, false},
                         {"one millisecond later", kWritten + 1ms, false},
                         {"earlier", kWritten - 1s, true}}) {
    const auto freshness = database_->containsHashes(path, asked);
    ASSERT_TRUE(freshness) << label;
    EXPECT_EQ(freshness->current, current) << label;
    // Outdated hashes come back without their item, so a caller can't take the item for a current
    // one.
    EXPECT_EQ(freshness->item.has_value(), current) << label;
  }
  // A file that was never stored is no error, only a result without an item.
  EXPECT_FALSE(database_->containsHashes(file("never-stored"), kWritten)->item);
  const auto folder = database_->containsHashes(files_.path(), kWritten);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, FileHashDatabaseError::Code::fileURLIsDirectory);
  EXPECT_EQ(database_->containsHashes("relative", kWritten).error().code,
            FileHashDatabaseError::Code::invalidFileURL);

  // Stored without hashes: the item, not current.
  const auto bare = database_->fileItem(file("bare"), kWritten);
  // fileItem makes the row but computes no hashes.
  ASSERT_TRUE(bare);
  const auto noHashes = database_->containsHashes(files_.path() / "bare", kWritten);
  EXPECT_FALSE(noHashes->current);
  EXPECT_EQ(noHashes->item, *bare);
}

TEST_F(FileHashDatabaseTest, AFileReplacedByAFifoIsNotCurrentAndIsNeverRead) {
  const auto path = file("tool");
  hashed(path);
  fs::remove(path);
  const testing_support::FifoAtPath fifo(path);
  const auto before = dump();
  EXPECT_TRUE(fifo.returnsPromptly([&] {
    // The time asked is an hour before the stored one, so the date alone would make the hashes
    // current; only the kind of file can turn the answer to false.
    EXPECT_FALSE(database_->containsHashes(path, kWritten - 1h)->current);
    // Opening a FIFO to read normally blocks until a writer comes, so a read attempt here would
    // hang. The call succeeds with an empty list instead.
    const auto hashes = database_->updateHashes(path, std::nullopt, std::nullopt, provider_);
    ASSERT_TRUE(hashes);
    EXPECT_TRUE(hashes->empty());
  }));
  // The rows of the file that used to be there stay as they were.
  EXPECT_EQ(dump(), before);
}

// The two forms of updateHashes differ: given only the stored item it keeps the rights, given a
// path together with the item it deletes them. Both update the hash rows in place.
TEST_F(FileHashDatabaseTest, ReHashingKeepsRowIdsAndDropsOrKeepsRights) {
  const auto path = file("tool", "first");
  const auto item = hashed(path);
  const auto ids = query("SELECT id, algorithmId FROM fileHash ORDER BY id");
  ASSERT_TRUE(database_->updateRights(item, {{"system.privilege.admin", false}, {"other", true}}));
  // "other" goes from notGranted 1 to 0, while the right that this call doesn't mention keeps its
  // row.
  ASSERT_TRUE(database_->updateRights(item, {{"other", false}}));  // upsert: one row changes
  EXPECT_EQ(query("SELECT name, notGranted FROM fileRights ORDER BY name"),
            "other|0\nsystem.privilege.admin|0\n");

  writeFile(path, "second");
  setWritten(path, kWritten + 1s);
  // Through the stored item, the rights stay.
  auto kept = database_->updateHashes(item, std::nullopt, provider_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 2u);
  // Equal ids in equal order show updated rows; deleting and inserting again could have given new
  // ids.
  EXPECT_EQ(query("SELECT id, algorithmId FROM fileHash ORDER BY id"), ids);
  EXPECT_EQ(query("SELECT COUNT(*) FROM fileRights"), "2\n");
  EXPECT_EQ(database_->hashes(item)->size(), 2u);

  // Through the path with the item, the rights go.
  writeFile(path, "third");
  const auto third = database_->updateHashes(path, std::nullopt, item, provider_);
  ASSERT_TRUE(third);
  EXPECT_EQ(query("SELECT id, algorithmId FROM fileHash ORDER BY id"), ids);
  EXPECT_EQ(query("SELECT COUNT(*) FROM fileRights"), "0\n");
  EXPECT_EQ(database_->hashes(item)->front().hashBase64 == kept->front().hashBase64, false);

  // A hash sent with an id of another database's row updates this item's row of its algorithm.
  FileHash sent(HashAlgorithm::sha256(), "c2VudA==");
  // 999 stands for an id that means nothing in this database: the row is chosen by item and
  // algorithm.
  sent.id = 999;
  ASSERT_TRUE(database_->update(sent, item));
  EXPECT_EQ(query("SELECT COUNT(*) FROM fileHash WHERE hashBase64 = 'c2VudA=='"), "1\n");
  EXPECT_EQ(query("SELECT id, algorithmId FROM fileHash ORDER BY id"), ids);
  // The call also changes the id in the object it was given, so the caller is not left with the
  // foreign one.
  EXPECT_NE(sent.id, std::optional<std::int64_t>(999));
}

TEST_F(FileHashDatabaseTest, DeletingAFileTakesItsHashesAndRightsAndLeavesItsFolder) {
  const auto first = hashed(file("first"));
  const auto second = hashed(file("second"));
  EXPECT_EQ(first.fileDirectoryId, second.fileDirectoryId);
  ASSERT_TRUE(database_->updateRights(first, {{"right", false}}));
  ASSERT_TRUE(database_->remove(first));
  // Left over are the two hashes of "second", no rights, the one folder both files share, and one
  // item.
  EXPECT_EQ(query("SELECT COUNT(*) FROM fileHash; SELECT COUNT(*) FROM fileRights;"
                  "SELECT COUNT(*) FROM fileDirectory; SELECT COUNT(*) FROM fileItem"),
            "2\n0\n1\n1\n");
  // Asking with the item of a deleted row gives empty lists, not an error.
  EXPECT_TRUE(database_->hashes(first)->empty());
  EXPECT_TRUE(database_->rights(first)->empty());
  // The bool tells whether a row was deleted. Both files are still on disk, so the first answer is
  // false for want of a row.
  EXPECT_FALSE(*database_->remove(files_.path() / "first"));
  EXPECT_TRUE(*database_->remove(files_.path() / "second"));
  EXPECT_EQ(query("SELECT COUNT(*) FROM fileItem"), "0\n");
}

TEST_F(FileHashDatabaseTest, AFailurePartWayLeavesTheFileAsItWas) {
  const auto path = file("tool");
  const auto item = hashed(path);
  ASSERT_TRUE(database_->updateRights(item, {{"kept", false}}));
  // The first trigger refuses only the MD5 row, so a SHA-256 row updated earlier in the same call
  // has to be rolled back. The second refuses the right "boom", which follows "new" in the list
  // below.
  query("CREATE TRIGGER refuseMd5 BEFORE UPDATE ON fileHash WHEN NEW.algorithmId = '" +
        HashAlgorithm::md5().encode() +
        "' BEGIN SELECT RAISE(ABORT, 'refused'); END;"
        "CREATE TRIGGER refuseRight BEFORE INSERT ON fileRights WHEN NEW.name = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // Taken after the triggers are made, because a dump also contains the schema.
  const auto before = dump();

  writeFile(path, "changed");
  setWritten(path, kWritten + 1s);
  EXPECT_FALSE(database_->updateHashes(path, std::nullopt, item, provider_));
  EXPECT_FALSE(database_->updateRights(item, {{"new", false}, {"boom", false}}));
  EXPECT_EQ(dump(), before);
}

TEST_F(FileHashDatabaseTest, AFileThatGivesNoDigestsChangesNothing) {
  const auto path = file("secret");
  // Gives the file a row without hashes, so the call under test has something it could wrongly
  // change.
  const auto item = *database_->fileItem(path, kWritten);
  ::chmod(path.c_str(), 0);
  const auto before = dump();
  {
    // Root reads files of mode 0 through these capabilities. They are lowered only within this
    // block, so the dump after it runs with the usual rights.
    testing_support::WithoutCapabilities unprivileged({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH});
    // As root with the capabilities still in force the file would be readable, and the test would
    // say nothing.
    if (::geteuid() == 0 && !unprivileged.lowered()) GTEST_SKIP() << "capabilities not lowered";
    const auto hashes = database_->updateHashes(path, std::nullopt, item, provider_);
    ASSERT_TRUE(hashes);
    EXPECT_TRUE(hashes->empty());
  }
  EXPECT_EQ(dump(), before);
  EXPECT_FALSE(database_->containsHashes(path, kWritten)->current);  // due again next time
}

TEST_F(FileHashDatabaseTest, ABundleFlagOnARegularFileHashesItsBytes) {
  const auto path = file("Plain.app", "bytes of a file");
  // The flag says bundle, but the path is a regular file: the digests must equal those of its
  // bytes alone.
  const auto hashes = database_->updateHashes(path, true, std::nullopt, provider_);
  ASSERT_TRUE(hashes);
  const auto expected = provider_.allHashesOfString("bytes of a file");
  for (const auto& hash : *hashes) EXPECT_EQ(hash.hashBase64, expected.at(hash.algorithmId));

  // A folder with Contents/Info.plist counts as an application bundle even when the caller passes
  // no flag; the plain folder further down is refused.
  writeFile(files_ / "Real.app/Contents/Info.plist", "<plist/>");
  const auto bundle =
      database_->updateHashes(files_ / "Real.app", std::nullopt, std::nullopt, provider_);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->size(), 2u);
  EXPECT_EQ(
      database_->updateHashes(files_.path(), std::nullopt, std::nullopt, provider_).error().code,
      FileHashDatabaseError::Code::fileURLIsDirectory);
}

TEST_F(FileHashDatabaseTest, FoldersAreStoredByOneCanonicalUrlText) {
  const auto path = file("name with space%.txt");
  const auto item = hashed(path);
  fs::create_directory_symlink(files_.path(), agent_ / "alias");
  // The same file by way of a link, asked with a later time. Getting an equal item shows that the
  // path was resolved to the stored folder and that no second row was made.
  const auto viaLink = database_->fileItem(agent_ / "alias" / path.filename(), kWritten + 1h);
  ASSERT_TRUE(viaLink);
  EXPECT_EQ(*viaLink, item);  // found again, its dates untouched
  EXPECT_EQ(query("SELECT path FROM fileDirectory"),
            fileUrlText(path.parent_path().string(), true) + "\n");
  EXPECT_EQ(*database_->url(item), path);
  // The space becomes %20, the percent sign %25 and the byte 0xFF, which is not valid UTF-8, %FF.
  EXPECT_EQ(fileUrlText("/a b/%\xff", false), "file:///a%20b/%25%FF");
  EXPECT_EQ(filePathOfUrl("file:///a%20b/%25%FF/"), "/a b/%\xff");
  EXPECT_FALSE(filePathOfUrl("file:///a%2"));

  // An item holds only its name and its folder's id, so without the folder row its path can't be
  // built and url() must fail.
  query("DELETE FROM fileDirectory");
  const auto orphan = database_->url(item);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().description(),
            "Could not find directory with id " + std::to_string(item.fileDirectoryId) +
                " in database (parent of file item with name name with space%.txt).");
}

TEST_F(FileHashDatabaseTest, FilesAreFoundByTheirHashes) {
  const auto item = hashed(file("tool"));
  std::vector<std::string> texts;
  const auto hashes = database_->hashes(item);
  for (const auto& hash : *hashes) texts.push_back(hash.hashBase64);
  // One file, but both of its hashes are asked for, so it is listed twice; callers must expect
  // duplicates.
  EXPECT_EQ(database_->fileItems(texts)->size(), 2u);  // once per matching hash
  EXPECT_TRUE(database_->fileItems({})->empty());
  // SQLite limits the bound parameters of one statement, so a list of 1,201 texts must work
  // whatever that limit is. The only match stands last and would be missed if just the start of
  // the list were searched.
  std::vector<std::string> many(1200, "other");
  many.push_back(texts.front());
  EXPECT_EQ(database_->fileItems(many)->size(), 1u);
}

}  // namespace
