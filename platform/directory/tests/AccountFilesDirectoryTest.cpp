#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "platform/directory/linux/AccountFilesDirectory.h"
#include "testing/support/TempDir.h"

using namespace platform;

TEST(AccountFilesDirectoryTest, ReadsUsersAndGroupsFromTheAccountFiles) {
  testing_support::TempDir dir;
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
  EXPECT_FALSE(groups->at(1).attributes.contains(std::string(kAttributeGroupMembership)));
}

TEST(AccountFilesDirectoryTest, MissingFilesAndUnknownNodesAreErrors) {
  testing_support::TempDir dir;
  AccountFilesDirectory directory(dir.path());
  EXPECT_FALSE(directory.openNode("/LDAPv3/example").has_value());
  auto node = directory.openNode(kSearchNode);
  ASSERT_TRUE(node.has_value());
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
  const auto names = [&] {
    std::vector<std::string> found;
    if (auto users = (*node)->sharedRecords(kRecordTypeUsers))
      for (const auto& user : **users) found.push_back(user.name);
    return found;
  };
  // The file's times set apart from each other version's.
  int version = 0;
  const auto dated = [&] {
    const struct timespec times[2] = {{1000000 + 60 * ++version, 0}, {1000000 + 60 * version, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, passwd.c_str(), times, 0), 0);
  };

  AccountFilesDirectory::setSettledAgeForTesting(std::chrono::seconds(0));
  testing_support::writeFile(passwd, "ann:x:1:1::/:/bin/sh\n");
  dated();
  EXPECT_EQ(names(), std::vector<std::string>{"ann"});
  EXPECT_EQ(*(*node)->sharedRecords(kRecordTypeUsers), *(*node)->sharedRecords(kRecordTypeUsers));

  struct Change {
    std::string what;
    std::function<void()> make;
    std::vector<std::string> names;
  };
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
  }

  AccountFilesDirectory::setSettledAgeForTesting(std::chrono::seconds(2));
  testing_support::writeFile(passwd, "eve:x:1:1::/:/bin/sh\n");
  EXPECT_EQ(names(), std::vector<std::string>{"eve"});
  {
    std::fstream file(passwd, std::ios::in | std::ios::out);
    file << "fay";
  }
  EXPECT_EQ(names(), std::vector<std::string>{"fay"});
}
