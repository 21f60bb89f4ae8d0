/*
 * Checks the directory on small passwd, shadow and group files written to a temporary folder, from
 * parsing through sharing of records to the expiry rule for authentication. Each test opens a node
 * once and reads through it again after changing the files, so what is tested is whether the node
 * notices. The settled age and the DirectorySettings are shared by the whole process, so a test
 * that changes them has to put them back before it ends.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "platform/directory/DirectorySettings.h"
#include "platform/directory/linux/AccountFilesDirectory.h"
#include "platform/plist/PropertyList.h"
#include "testing/support/TempDir.h"

using namespace platform;

TEST(AccountFilesDirectoryTest, ReadsUsersAndGroupsFromTheAccountFiles) {
  testing_support::TempDir dir;
  // The comment and the line without fields are passed over, which leaves two users in file order.
  // The full name ends at the first comma of its field, so "Ada Lovelace,,," becomes "Ada
  // Lovelace".
  testing_support::writeFile(dir / "etc/passwd",
                             "root:x:0:0:root:/root:/bin/bash\n# comment\nbroken\n"
                             "ada:x:501:20:Ada Lovelace,,,:/home/ada:/bin/zsh\n");
  testing_support::writeFile(dir / "etc/group", "wheel:x:0:root,ada\nstaff:x:20:\n");
  AccountFilesDirectory directory(dir.path());
  auto node = directory.openNode(kLocalDefaultNode);
  ASSERT_TRUE(node.has_value());

  auto users = (*node)->records(kRecordTypeUsers);
  ASSERT_TRUE(users.has_value());
  ASSERT_EQ(users->size(), 2u);
  const auto& ada = users->at(1);
  EXPECT_EQ(ada.name, "ada");
  EXPECT_EQ(ada.attributes.at(std::string(kAttributeUniqueID)), std::vector<std::string>{"501"});
  EXPECT_EQ(ada.attributes.at(std::string(kAttributeRealName)),
            std::vector<std::string>{"Ada Lovelace"});

  auto groups = (*node)->records(kRecordTypeGroups);
  ASSERT_TRUE(groups.has_value());
  EXPECT_EQ(groups->at(0).attributes.at(std::string(kAttributeGroupMembership)),
            (std::vector<std::string>{"root", "ada"}));
  // A group without members has no membership attribute at all, so readers must look for it before
  // using it.
  EXPECT_FALSE(groups->at(1).attributes.contains(std::string(kAttributeGroupMembership)));
}

TEST(AccountFilesDirectoryTest, MissingFilesAndUnknownNodesAreErrors) {
  testing_support::TempDir dir;
  AccountFilesDirectory directory(dir.path());
  EXPECT_FALSE(directory.openNode("/LDAPv3/example").has_value());
  auto node = directory.openNode(kSearchNode);
  ASSERT_TRUE(node.has_value());
  // Opening the node succeeds although there is no file; the error comes only with the first read.
  EXPECT_FALSE((*node)->records(kRecordTypeUsers).has_value());
  EXPECT_EQ((*node)->searchPath().value(), std::vector<std::string>{"/Local/Default"});
}

// Records are shared while the file stays as it was; any change is read: a replacement, an
// edit in place of the same length, a longer file. A file changed just now is read every time.
TEST(AccountFilesDirectoryTest, EveryChangeOfAFileIsRead) {
  testing_support::TempDir dir;
  const auto passwd = dir / "etc/passwd";
  AccountFilesDirectory directory(dir.path());
  auto node = directory.openNode(kLocalDefaultNode);
  ASSERT_TRUE(node.has_value());
  // A failed read gives an empty list here, which no expected list below matches.
  const auto names = [&] {
    std::vector<std::string> found;
    if (auto users = (*node)->sharedRecords(kRecordTypeUsers))
      for (const auto& user : **users) found.push_back(user.name);
    return found;
  };
  // Names by id follow the same changes (they are kept apart, by the passwd file alone).
  const auto nameOfId = [&](std::string_view id) -> std::string {
    const auto name = (*node)->userNameForId(id);
    return !name ? "<unreadable>" : name->value_or("<none>");
  };
  // The file's times set apart from each other version's.
  int version = 0;
  const auto dated = [&] {
    // Braced values are evaluated from left to right, so the second one sees the raised version:
    // the first call sets both times to 1000060, the next to 1000120. Without this, quick edits
    // could fall into one tick of the clock and look alike.
    const struct timespec times[2] = {{1000000 + 60 * ++version, 0}, {1000000 + 60 * version, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, passwd.c_str(), times, 0), 0);
  };

  // With an age of 0 a file counts as settled at once, so records are kept and a change missed by
  // the version check would show up as old names.
  AccountFilesDirectory::setSettledAgeForTesting(std::chrono::seconds(0));
  testing_support::writeFile(passwd, "ann:x:1:1::/:/bin/sh\n");
  dated();
  EXPECT_EQ(names(), std::vector<std::string>{"ann"});
  EXPECT_EQ(nameOfId("1"), "ann");
  // This compares pointers, not contents: the second read must return the very same list.
  EXPECT_EQ(*(*node)->sharedRecords(kRecordTypeUsers), *(*node)->sharedRecords(kRecordTypeUsers));

  struct Change {
    std::string what;
    std::function<void()> make;
    std::vector<std::string> names;
  };
  // The order matters, since each change builds on the file the one before it left. Opening for
  // both input and output does not cut the file, so "cal" overwrites the three letters of "bob"
  // and the size stays the same. The appended line then adds the first user with id 2.
  const std::vector<Change> changes = {
      {"replaced",
       [&] {
         testing_support::writeFile(dir / "etc/passwd.new", "bob:x:1:1::/:/bin/sh\n");
         std::filesystem::rename(dir / "etc/passwd.new", passwd);
       },
       {"bob"}},
      {"edited in place, same length",
       [&] {
         std::fstream file(passwd, std::ios::in | std::ios::out);
         file << "cal";
       },
       {"cal"}},
      {"grown",
       [&] { std::ofstream(passwd, std::ios::app) << "dee:x:2:2::/:/bin/sh\n"; },
       {"cal", "dee"}},
  };
  for (const auto& change : changes) {
    change.make();
    dated();
    EXPECT_EQ(names(), change.names) << change.what;
    EXPECT_EQ(nameOfId("1"), change.names.front()) << change.what;
    // Until the file has grown, id 2 must be reported as absent, not as an error.
    EXPECT_EQ(nameOfId("2"), change.names.size() > 1 ? change.names[1] : "<none>") << change.what;
  }

  AccountFilesDirectory::setSettledAgeForTesting(std::chrono::seconds(2));
  // The file is not dated this time, so it was changed within the last 2 seconds and must be
  // parsed at each read. The edit that follows keeps the length and may keep the times too, so the
  // version alone could not be relied on to show it.
  testing_support::writeFile(passwd, "eve:x:1:1::/:/bin/sh\n");
  EXPECT_EQ(names(), std::vector<std::string>{"eve"});
  EXPECT_EQ(nameOfId("1"), "eve");
  {
    std::fstream file(passwd, std::ios::in | std::ios::out);
    file << "fay";
  }
  EXPECT_EQ(names(), std::vector<std::string>{"fay"});
  EXPECT_EQ(nameOfId("1"), "fay");
  std::filesystem::remove(passwd);
  // A missing file is an error and must not pass for an unknown id, nor be answered from names
  // read earlier.
  EXPECT_EQ(nameOfId("1"), "<unreadable>");
}

// What the shadow file says reaches each user's record, never its hash: the expiry day and the
// last change as policy data. A change of the shadow file alone is read.
TEST(AccountFilesDirectoryTest, UsersCarryTheirShadowFactsAndAdministratorsItsBuiltInName) {
  testing_support::TempDir dir;
  testing_support::writeFile(dir / "etc/passwd",
                             "ada:x:1000:1000::/:/bin/sh\nbob:x:1001:1001::/:/bin/sh\n"
                             "cal:x:1002:1002::/:/bin/sh\ndan:x:1003:1003::/:/bin/sh\n");
  // Ada changed her password on day 19500 and expires on day 20000. Bob's change day is 0, cal's
  // is no number, and dan shares ada's day but stands after the other two.
  testing_support::writeFile(dir / "etc/shadow",
                             "ada:$6$secret:19500:0:99999:7::20000:\nbob:!:0:0:99999:7:::\n"
                             "cal:*:bad:0:99999:7:::\ndan:*:19500:0:99999:7:::\n");
  testing_support::writeFile(dir / "etc/group", "sudo:x:27:ada\nstaff:x:50:\n");
  DirectorySettings::set({.accountRoot = dir.path(), .administratorsGroup = "sudo"});
  AccountFilesDirectory directory(dir.path());
  auto node = directory.openNodeOfType(DirectoryNodeType::localNodes);
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ((*node)->path(), kLocalDefaultNode);
  EXPECT_EQ((*directory.openNodeOfType(DirectoryNodeType::authentication))->path(), kSearchNode);

  auto ada = findFirstRecord(**node, kRecordTypeUsers, kAttributeRecordName, "ada");
  // The first check is that the files were read, the second that a record was found.
  ASSERT_TRUE(ada && *ada);
  ASSERT_TRUE((*ada)->shadow);
  EXPECT_EQ((*ada)->shadow->state, ShadowEntry::State::present);
  EXPECT_EQ((*ada)->shadow->expiryDay, 20000);
  const auto& policy = (*ada)->dataAttributes.at(std::string(kAttributeAccountPolicyData));
  ASSERT_EQ(policy.size(), 1u);
  const auto decoded = parsePropertyList(
      std::string_view(reinterpret_cast<const char*>(policy[0].data()), policy[0].size()));
  ASSERT_TRUE(decoded);
  // Days become seconds since 1970: 19500 times 86400 is 1684800000.
  EXPECT_EQ(*decoded->find("passwordLastSetTime")->as<double>(), 19500.0 * 86400);
  for (const auto& [name, values] : (*ada)->attributes)
    for (const auto& value : values) EXPECT_EQ(value.find("secret"), std::string::npos);

  // No change day gives no key; a line the shadow suite would not read is no entry.
  auto bob = findFirstRecord(**node, kRecordTypeUsers, kAttributeUniqueID, "1001");
  // Bob still has policy data, only without the key, whereas cal, whose line is no entry, has none
  // at all.
  const auto& bobPolicy = (*bob)->dataAttributes.at(std::string(kAttributeAccountPolicyData));
  EXPECT_EQ(parsePropertyList(std::string_view(reinterpret_cast<const char*>(bobPolicy[0].data()),
                                               bobPolicy[0].size()))
                ->find("passwordLastSetTime"),
            nullptr);
  // Users of one change day carry the same facts, whoever came between them.
  auto dan = findFirstRecord(**node, kRecordTypeUsers, kAttributeRecordName, "dan");
  EXPECT_EQ((*dan)->dataAttributes, (*ada)->dataAttributes);
  auto cal = findFirstRecord(**node, kRecordTypeUsers, kAttributeRecordName, "cal");
  EXPECT_EQ((*cal)->shadow->state, ShadowEntry::State::missing);
  EXPECT_FALSE((*cal)->dataAttributes.contains(std::string(kAttributeAccountPolicyData)));

  auto administrators =
      findFirstRecord(**node, kRecordTypeGroups, kAttributeRecordName, "BUILTIN\\Administrators");
  ASSERT_TRUE(administrators && *administrators);
  // The group is found by its built-in name but keeps the name from the file.
  EXPECT_EQ((*administrators)->name, "sudo");
  EXPECT_FALSE(*findFirstRecord(**node, kRecordTypeGroups, kAttributeRecordName, "nobody"));

  // The shadow file changed alone, then gone, then unreadable.
  AccountFilesDirectory::setSettledAgeForTesting(std::chrono::seconds(0));
  // Only the shadow file changes here, so users kept by the passwd file's version alone would
  // still show the expiry day 20000. Bob has no line any more.
  testing_support::writeFile(dir / "etc/shadow", "ada:x:19501:0:99999:7:::\n");
  const auto state = [&](const char* name) {
    auto user = findFirstRecord(**node, kRecordTypeUsers, kAttributeRecordName, name);
    return (*user)->shadow->state;
  };
  EXPECT_EQ(
      (*findFirstRecord(**node, kRecordTypeUsers, kAttributeRecordName, "ada"))->shadow->expiryDay,
      std::nullopt);
  EXPECT_EQ(state("bob"), ShadowEntry::State::missing);
  std::filesystem::remove(dir / "etc/shadow");
  EXPECT_EQ(state("ada"), ShadowEntry::State::missing);
  // A folder in the file's place cannot be read as a file even by root, for whom withdrawn
  // permissions would make no difference.
  std::filesystem::create_directories(dir / "etc/shadow");
  EXPECT_EQ(state("ada"), ShadowEntry::State::unreadable);
  // A shadow file this process cannot read does not stop the records being shared.
  EXPECT_EQ(*(*node)->sharedRecords(kRecordTypeUsers), *(*node)->sharedRecords(kRecordTypeUsers));
  AccountFilesDirectory::setSettledAgeForTesting(std::chrono::seconds(2));
  DirectorySettings::set({});
}

TEST(AccountFilesDirectoryTest, AuthenticationIsRefusedOnceTheExpiryDayHasCome) {
  using namespace std::chrono;
  // One in the afternoon of day 20000, so the cases also show that the day counts as a whole and
  // not from the hour.
  const auto now = sys_days(days(20000)) + hours(13);
  struct Case {
    std::string name;
    std::optional<ShadowEntry> shadow;
    std::optional<long> code;  // none: allowed
  };
  // Expiry day 0 means no expiry, 20001 is still ahead and 20000 has come. The entry that is
  // missing carries day 1 all the same, which shows that the state is looked at before the day:
  // the answer is a record not found, not a disabled account.
  const std::vector<Case> cases{
      {"no expiry", ShadowEntry{ShadowEntry::State::present, std::nullopt}, std::nullopt},
      {"expiry day 0", ShadowEntry{ShadowEntry::State::present, 0}, std::nullopt},
      {"expires tomorrow", ShadowEntry{ShadowEntry::State::present, 20001}, std::nullopt},
      {"expires today", ShadowEntry{ShadowEntry::State::present, 20000}, kDirectoryAccountDisabled},
      {"expired long ago", ShadowEntry{ShadowEntry::State::present, 1}, kDirectoryAccountDisabled},
      {"no shadow entry", ShadowEntry{ShadowEntry::State::missing, 1}, kDirectoryRecordNotFound},
      {"shadow unreadable", ShadowEntry{ShadowEntry::State::unreadable, {}},
       kDirectoryFileUnreadable},
      {"not from the account files", std::nullopt, kDirectoryRecordNotFound},
  };
  for (const auto& c : cases) {
    DirectoryRecord user{std::string(kRecordTypeUsers), "ada", {}};
    user.shadow = c.shadow;
    const auto allowed = authenticationAllowed(user, now);
    EXPECT_EQ(allowed ? std::nullopt : std::optional<long>(allowed.error().code), c.code) << c.name;
  }
  DirectoryRecord expired{std::string(kRecordTypeUsers), "ada", {}};
  // Day 19000 after 1970-01-01 is 2022-01-08, the date the message has to name.
  expired.shadow = ShadowEntry{ShadowEntry::State::present, 19000};
  EXPECT_EQ(authenticationAllowed(expired, now).error().description,
            "The account 'ada' expired on 2022-01-08.");
}
