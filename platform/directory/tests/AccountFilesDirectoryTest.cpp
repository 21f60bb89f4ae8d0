#include <gtest/gtest.h>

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
