#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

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
