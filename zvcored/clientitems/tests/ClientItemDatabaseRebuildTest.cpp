#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/config/database/SqliteDatabase.h"
#include "testing/support/TempDir.h"
#include "zvcored/clientitems/ClientItemDatabase.h"
#include "zvcored/clientitems/ClientItemDatabaseRebuild.h"

using namespace zv;
using testing_support::readFile;
using testing_support::writeFile;
namespace fs = std::filesystem;

namespace {

// Every helper is a member, so that this file compiles together with its neighbours.
class ClientItemDatabaseRebuildTest : public ::testing::Test {
 protected:
  static constexpr int kItems = 120;
  inline static const Uuid kPolicyType = *Uuid::parse("84296579-224e-4919-ba98-abf3f3616af9");
  inline static const Uuid kAgentId = *Uuid::parse("5D0C2A8E-3B1F-4C6A-9E7D-2F8B1A0C4D6E");
  inline static const Uuid kServiceAccount = *Uuid::parse("AAAAAAAA-0000-0000-0000-00000000000A");
  inline static const Uuid kWanted = *Uuid::parse("BBBBBBBB-0000-0000-0000-00000000000B");

  static Uuid itemId(int number) {
    return *Uuid::parse(fmt::format("CCCCCCCC-0000-0000-0000-{:012d}", number));
  }

  // As it is carried over: the server has to confirm it before its hash counts again.
  static ClientItem unconfirmed(ClientItem item) {
    item.clientHash.reset();
    return item;
  }

  // One item per page of the file: its XML nearly fills one.
  static ClientItem item(int number) {
    return ClientItem{.itemId = itemId(number),
                      .typeId = kPolicyType,
                      .xml = fmt::format("<Item number=\"ITEM-{:04d}\">{}</Item>", number,
                                         std::string(3000, 'x')),
                      .serverHash = "h",
                      .clientHash = "h",
                      .lastModifiedTimeAsMillisecondsSince1970 = 1000 * number,
                      .enabled = number % 2 == 0};
  }

  static std::set<int> storedItemNumbers(ClientItemDatabase& database) {
    std::set<int> numbers;
    auto items = database.clientItems(std::nullopt, std::nullopt);
    EXPECT_TRUE(items) << items.error().description();
    for (int number = 1; items && number <= kItems; ++number)
      for (const auto& stored : *items)
        if (stored.itemId == itemId(number)) {
          EXPECT_EQ(stored, unconfirmed(item(number)));
          numbers.insert(number);
        }
    return numbers;
  }

  static void overwrite(const fs::path& file, off_t offset, const std::string& bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }

  // A database with the agent's shared secret, a client password, a wanted id, a just-in-time
  // request and kItems items, in that order, closed again.
  void makeDatabase() {
    auto database = ClientItemDatabase::create(file_);
    ASSERT_TRUE(database);
    auto& store = **database;
    ASSERT_TRUE(store.addEncryptedClientPassword(kAgentId, "", "ENCRYPTED-SHARED-SECRET"));
    ASSERT_TRUE(store.addEncryptedClientPassword(kServiceAccount, "hash", "ENCRYPTED-PASSWORD"));
    ASSERT_TRUE(store.save(ClientItemUnknown{kWanted, 5000}));
    ASSERT_TRUE(store.save(ClientItemJitAdminRequest{itemId(1), itemId(2)}));
    for (int number = 1; number <= kItems; ++number) ASSERT_TRUE(store.save(item(number)));
  }

  testing_support::TempDir dir_;
  fs::path file_ = dir_ / "ClientItems" / "PLATFORM.localhost.v1._CIC2.db";
};

}  // namespace

// A file that is no database, one cut short, and one with a page overwritten in the middle:
// each is refused as unreadable, kept aside, root-only, as it was, and the new database at its
// place holds every row of it that can still be read, the secrets first of all.
TEST_F(ClientItemDatabaseRebuildTest, AnUnreadableFileIsSetAsideAndWhatCanBeReadIsCarriedOver) {
  struct Case {
    std::string name;
    std::function<void()> damage;
    bool secretsKept;
    std::function<bool(const std::set<int>&)> itemsKept;
  };
  const auto pageWith = [&](const std::string& marker) {
    const auto text = readFile(file_);
    return static_cast<off_t>(text.find(marker) / 4096 * 4096);
  };
  const std::vector<Case> cases{
      {"garbage", [&] { writeFile(file_, std::string(64 * 1024, '\x5a')); }, false,
       [](const auto& kept) { return kept.empty(); }},
      {"truncated", [&] { fs::resize_file(file_, fs::file_size(file_) / 2); }, true,
       [](const auto& kept) { return !kept.empty() && kept.size() < kItems; }},
      {"a damaged page",
       [&] { overwrite(file_, pageWith("ITEM-0060"), std::string(4096, '\x5a')); }, true,
       [](const auto& kept) {
         return kept.size() == kItems - 1 && !kept.contains(60) && kept.contains(kItems);
       }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    fs::remove_all(file_.parent_path());
    makeDatabase();
    test.damage();
    ::chmod(file_.c_str(), 0644);
    const auto damaged = readFile(file_);

    auto refused = ClientItemDatabase::create(file_);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().isUnreadableFile()) << refused.error().description();
    // A journal left beside the damaged file must not be played back into the new one.
    writeFile(fs::path(file_.string() + "-journal"), "journal of the damaged file");

    auto rebuilt = ClientItemDatabaseRebuild::rebuild(file_, {});
    ASSERT_TRUE(rebuilt) << rebuilt.error().description;
    EXPECT_EQ(rebuilt->asideFile, fs::path(file_.string() + ".unreadable"));
    EXPECT_EQ(readFile(rebuilt->asideFile), damaged);
    struct stat status {};
    ASSERT_EQ(::stat(rebuilt->asideFile.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(readFile(file_.string() + "-journal.unreadable"), "journal of the damaged file");
    EXPECT_FALSE(fs::exists(file_.string() + "-journal"));
    EXPECT_FALSE(rebuilt->copyFailure) << *rebuilt->copyFailure;

    auto& database = *rebuilt->database;
    const auto kept = storedItemNumbers(database);
    EXPECT_EQ(rebuilt->copied.clientItems, kept.size());
    EXPECT_TRUE(test.itemsKept(kept)) << kept.size() << " items kept";
    const auto secret = database.encryptedClientPassword(kAgentId);
    const auto password = database.encryptedClientPassword(kServiceAccount);
    ASSERT_TRUE(secret && password);
    if (test.secretsKept) {
      EXPECT_EQ(*secret, "ENCRYPTED-SHARED-SECRET");
      EXPECT_EQ(*password, "ENCRYPTED-PASSWORD");
      EXPECT_EQ(database.clientPasswordHash(kServiceAccount).value_or(""), "hash");
      EXPECT_EQ(rebuilt->copied.clientPasswords, 2u);
      EXPECT_EQ(rebuilt->copied.otherRows, 2u);
      const auto wanted = database.clientItemUnknown(kWanted);
      ASSERT_TRUE(wanted && *wanted);
      EXPECT_EQ((*wanted)->lastRequested, 5000);
      const auto request = database.clientItemJitAdminRequest();
      ASSERT_TRUE(request && *request);
      EXPECT_EQ((*request)->policyId, itemId(1));
    } else {
      EXPECT_FALSE(*secret);
      EXPECT_EQ(rebuilt->copied.clientPasswords + rebuilt->copied.otherRows, 0u);
    }
    rebuilt->database.reset();
    // The new file opens as any other, and nothing but its owner reads it.
    EXPECT_TRUE(ClientItemDatabase::create(file_));
    ASSERT_EQ(::stat(file_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
  }
}

// While the store is open, its path may stop leading to it (deleted, replaced by another file,
// a folder or a link put there) or its file may be damaged in place: a look at the store tells
// which, an operation that meets it says so, and a store whose file is gone is rebuilt from the
// pages its connection still reads, whatever took its place moved aside.
TEST_F(ClientItemDatabaseRebuildTest, AStoreGoneFromItsPathIsRescuedThroughItsOpenConnection) {
  using Health = ClientItemDatabase::Health;
  struct Case {
    std::string name;
    std::function<void()> change;
    bool somethingInItsPlace;
  };
  const auto elsewhere = dir_ / "elsewhere.db";
  const std::vector<Case> cases{
      {"deleted", [&] { fs::remove(file_); }, false},
      {"replaced by another file",
       [&] {
         writeFile(dir_ / "other", "another file");
         fs::rename(dir_ / "other", file_);
       },
       true},
      {"a folder in its place",
       [&] {
         fs::remove(file_);
         fs::create_directory(file_);
       },
       true},
      {"a link in its place",
       [&] {
         fs::rename(file_, elsewhere);
         fs::create_symlink(elsewhere, file_);
       },
       true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    fs::remove_all(file_.parent_path());
    fs::remove(elsewhere);
    makeDatabase();
    auto open = ClientItemDatabase::create(file_);
    ASSERT_TRUE(open);
    int unusable = 0;
    (*open)->setUnusableHandler([&] { ++unusable; });
    EXPECT_EQ((*open)->health(), Health::usable);
    test.change();
    EXPECT_EQ((*open)->health(), Health::goneFromPath);
    // Reads go on from the file the connection has; a write is refused and says why, unless
    // the link leads to that same file.
    EXPECT_EQ((*open)->encryptedClientPassword(kServiceAccount).value_or(""), "ENCRYPTED-PASSWORD");
    const bool linked = test.name == "a link in its place";
    EXPECT_NE((*open)->addEncryptedClientPassword(kWanted, "", "x").has_value(), !linked);
    EXPECT_EQ(unusable, linked ? 0 : 1);

    auto rescued = ClientItemDatabaseRebuild::rescue(file_, **open, {});
    ASSERT_TRUE(rescued) << rescued.error().description;
    EXPECT_EQ(rescued->asideFile, fs::path(file_.string() + ".unreadable"));
    EXPECT_EQ(rescued->replaced.has_value(), test.somethingInItsPlace);
    if (rescued->replaced) {
      EXPECT_EQ(*rescued->replaced, fs::path(file_.string() + ".replaced"));
    }
    EXPECT_FALSE(rescued->copyFailure) << *rescued->copyFailure;
    auto& database = *rescued->database;
    EXPECT_EQ(storedItemNumbers(database).size(), static_cast<std::size_t>(kItems));
    EXPECT_EQ(database.encryptedClientPassword(kAgentId).value_or(""), "ENCRYPTED-SHARED-SECRET");
    EXPECT_EQ(database.encryptedClientPassword(kServiceAccount).value_or(""), "ENCRYPTED-PASSWORD");
    EXPECT_EQ(database.health(), Health::usable);
    struct stat status {};
    ASSERT_EQ(::lstat(file_.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_FALSE(fs::exists(ClientItemDatabaseRebuild::markerOf(file_)));
    EXPECT_FALSE(fs::exists(ClientItemDatabaseRebuild::temporaryOf(file_)));
    if (test.name == "a link in its place") {
      EXPECT_TRUE(fs::is_regular_file(elsewhere)) << "the link's target is left alone";
    }
  }
}

// Damage in place, in the header, the length or a page inside, is seen by a look at the store,
// and said by an operation that meets it; a page the connection keeps from before may hide it
// from the store's own reads, never from a look. Another process's lock is no damage.
TEST_F(ClientItemDatabaseRebuildTest, DamageInPlaceIsToldFromAnotherProcesssLock) {
  using Health = ClientItemDatabase::Health;
  const auto pageWith = [&](const std::string& marker) {
    const auto text = readFile(file_);
    return static_cast<off_t>(text.find(marker) / 4096 * 4096);
  };
  const struct {
    const char* name;
    std::function<void()> damage;
    bool readsFail;
  } cases[] = {
      {"garbage header", [&] { overwrite(file_, 0, std::string(100, '\x5a')); }, true},
      {"cut short", [&] { fs::resize_file(file_, fs::file_size(file_) / 2); }, true},
      {"a damaged page",
       [&] { overwrite(file_, pageWith("ITEM-0060"), std::string(4096, '\x5a')); }, false},
  };
  int unusable = 0;
  const auto freshStore = [&] {
    fs::remove_all(file_.parent_path());
    makeDatabase();
    auto open = ClientItemDatabase::create(file_, {.busyTimeout = std::chrono::milliseconds(50)});
    EXPECT_TRUE(open);
    unusable = 0;
    if (open) (*open)->setUnusableHandler([&] { ++unusable; });
    return open ? std::move(*open) : nullptr;
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto open = freshStore();
    ASSERT_TRUE(open);
    test.damage();
    EXPECT_EQ(open->health(), Health::unreadable);
    EXPECT_NE(open->clientItems(std::nullopt, std::nullopt).has_value(), test.readsFail);
    EXPECT_EQ(unusable, test.readsFail ? 1 : 0);
  }

  auto open = freshStore();
  ASSERT_TRUE(open);
  auto other =
      SqliteDatabase::open(file_, SqliteDatabase::Mode::readWrite, std::chrono::milliseconds(50));
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->run("BEGIN EXCLUSIVE"));
  EXPECT_EQ(open->health(), Health::busy);
  EXPECT_FALSE(open->clientItems(std::nullopt, std::nullopt));
  EXPECT_EQ(unusable, 0);
}

// Something other than a file at the store's path holds nothing to carry over: it is moved
// aside as it is, and a new store is made at the path.
TEST_F(ClientItemDatabaseRebuildTest, AFolderOrALinkAtThePathIsMovedAsideForANewStore) {
  const auto target = dir_ / "target.db";
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "link" : "folder");
    fs::remove_all(file_.parent_path());
    fs::create_directories(file_.parent_path());
    if (link) {
      writeFile(target, "the link's target");
      fs::create_symlink(target, file_);
    } else {
      fs::create_directory(file_);
      writeFile(file_ / "inside", "kept");
    }
    ASSERT_FALSE(ClientItemDatabase::create(file_));
    auto rebuilt = ClientItemDatabaseRebuild::rebuild(file_, {});
    ASSERT_TRUE(rebuilt) << rebuilt.error().description;
    const fs::path aside = file_.string() + ".replaced";
    EXPECT_EQ(rebuilt->asideFile, aside);
    if (link) {
      EXPECT_EQ(fs::read_symlink(aside), target);
      EXPECT_EQ(readFile(target), "the link's target");
    } else {
      EXPECT_EQ(readFile(aside / "inside"), "kept");
    }
    EXPECT_EQ(rebuilt->database->health(), ClientItemDatabase::Health::usable);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file_)));
  }
}

// A rebuild cut short is finished from the set-aside file its marker names, wherever the kill
// came: before the set-aside file was made (nothing to finish; the file at the path is left as
// it was), or while the new store was being filled under its temporary name (its journal with
// it). A marker that names anything but a set-aside file of this store is taken for nothing.
TEST_F(ClientItemDatabaseRebuildTest, ARebuildCutShortIsFinishedFromTheFileItsMarkerNames) {
  const auto marker = ClientItemDatabaseRebuild::markerOf(file_);
  const auto temporary = ClientItemDatabaseRebuild::temporaryOf(file_);
  const fs::path aside = file_.string() + ".unreadable";
  const auto damagedStore = [&] {
    fs::remove_all(file_.parent_path());
    makeDatabase();
    fs::resize_file(file_, fs::file_size(file_) * 3 / 4);
  };

  damagedStore();
  const auto damaged = readFile(file_);
  writeFile(marker, R"({"source": ")" + aside.filename().string() + R"("})");
  auto nothing = ClientItemDatabaseRebuild::finishInterrupted(file_, {});
  ASSERT_TRUE(nothing) << nothing.error().description;
  EXPECT_FALSE(*nothing);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(readFile(file_), damaged);

  damagedStore();
  writeFile(marker, R"({"source": ")" + aside.filename().string() + R"("})");
  fs::rename(file_, aside);
  writeFile(temporary, "half a store");
  writeFile(temporary.string() + "-journal", "its hot journal");
  auto finished = ClientItemDatabaseRebuild::finishInterrupted(file_, {});
  ASSERT_TRUE(finished) << finished.error().description;
  ASSERT_TRUE(*finished);
  EXPECT_EQ((*finished)->asideFile, aside);
  EXPECT_GT((*finished)->copied.clientItems, 0u);
  EXPECT_EQ((*finished)->copied.clientPasswords, 2u);
  EXPECT_EQ((*finished)->database->encryptedClientPassword(kServiceAccount).value_or(""),
            "ENCRYPTED-PASSWORD");
  for (const auto& gone : {marker, temporary, fs::path(temporary.string() + "-journal"),
                           fs::path(file_.string() + "-journal")})
    EXPECT_FALSE(fs::exists(gone)) << gone;

  // Killed once the new store had its name: it is taken as it is, unless it does not open, when
  // it is made again from the set-aside file (what stood in its way kept aside).
  for (const bool opens : {true, false}) {
    SCOPED_TRACE(opens ? "the new store opens" : "the new store does not open");
    damagedStore();
    fs::rename(file_, aside);
    if (opens) {
      ASSERT_TRUE(ClientItemDatabase::create(file_));
    } else {
      writeFile(file_, std::string(8192, 'Z'));
    }
    struct stat status {};
    ASSERT_EQ(::stat(file_.c_str(), &status), 0);
    writeFile(marker, fmt::format(R"({{"source": "{}", "built": {{"device": {}, "inode": {}}},)"
                                  R"( "copied": {{"clientItems": 7, "clientPasswords": 2,)"
                                  R"( "otherRows": 1}}}})",
                                  aside.filename().string(), status.st_dev, status.st_ino));
    auto taken = ClientItemDatabaseRebuild::finishInterrupted(file_, {});
    ASSERT_TRUE(taken) << taken.error().description;
    ASSERT_TRUE(*taken);
    const auto password = (*taken)->database->encryptedClientPassword(kServiceAccount);
    ASSERT_TRUE(password);
    EXPECT_EQ(password->has_value(), !opens) << "carried from the set-aside file";
    EXPECT_EQ((*taken)->copied.clientItems == 7, opens);
    EXPECT_EQ(fs::exists(file_.string() + ".replaced"), !opens);
    EXPECT_FALSE(fs::exists(marker));
  }

  for (const auto* named : {"../elsewhere.unreadable", "PLATFORM.localhost.v1._CIC2.db",
                            "PLATFORM.localhost.v1._CIC2.db.unreadable-x", "not json"}) {
    SCOPED_TRACE(named);
    damagedStore();
    writeFile(dir_ / "elsewhere.unreadable", "not to be read");
    writeFile(marker, std::string(named) == "not json"
                          ? std::string(named)
                          : R"({"source": ")" + std::string(named) + R"("})");
    auto refused = ClientItemDatabaseRebuild::finishInterrupted(file_, {});
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().asideFile);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(readFile(dir_ / "elsewhere.unreadable"), "not to be read");
  }
}
