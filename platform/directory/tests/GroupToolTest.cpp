/*
 * Runs real membership changes with gpasswd on account files in a temporary directory, which needs
 * root and the installed tool; otherwise the test is skipped. The fixture files are written first,
 * then AccountFilesDirectory opens a node over them, and each change is checked both in the files'
 * text and through a fresh lookup. The machine's own account files are captured at the start and
 * compared at the end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/directory/linux/AccountFilesDirectory.h"
#include "testing/support/AccountFixtures.h"
#include "testing/support/TempDir.h"

using namespace platform;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

// Names that exist on no real machine, so that a change slipping past the fixture fails
// instead of touching the machine's accounts.
constexpr const char* kUser = "zvfixtureada";
constexpr const char* kGroup = "zvfixtureadmins";

}  // namespace

TEST(GroupToolTest, ChangesMembershipInTheFixtureOnlyAndRefusesOptionLikeNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing account files with gpasswd needs root";
  if (!std::filesystem::exists("/usr/bin/gpasswd")) GTEST_SKIP() << "gpasswd is not installed";
  const auto before = testing_support::machineAccountFiles();
  testing_support::TempDir dir;
  // The "-rf" user is really present, so the later failure to find it is a refusal of the name.
  writeFile(dir / "etc/passwd",
            std::string("root:x:0:0:root:/root:/bin/sh\n") + kUser +
                ":x:61001:61001::/home/ada:/bin/sh\n-rf:x:61003:61003::/:/bin/sh\n");
  writeFile(dir / "etc/group",
            std::string("root:x:0:\n") + kUser + ":x:61001:\n" + kGroup + ":x:61002:\n");
  writeFile(dir / "etc/gshadow", std::string("root:*::\n") + kUser + ":!::\n" + kGroup + ":!::\n");
  writeFile(dir / "etc/shadow", std::string("root:*:1::::::\n") + kUser + ":!:1::::::\n");
  AccountFilesDirectory directory(dir.path());
  auto node = directory.openNode(kLocalDefaultNode).value();
  auto user = findRecord(*node, kRecordTypeUsers, kUser).value();
  auto group = findRecord(*node, kRecordTypeGroups, kGroup).value();

  ASSERT_TRUE(node->addMember(user, group).has_value());
  // Expects the line "zvfixtureadmins:x:61002:zvfixtureada"; the shadow group file must list the
  // same member.
  EXPECT_NE(readFile(dir / "etc/group").find(std::string(kGroup) + ":x:61002:" + kUser),
            std::string::npos);
  EXPECT_NE(readFile(dir / "etc/gshadow").find(std::string(kGroup) + ":!::" + kUser),
            std::string::npos);
  EXPECT_TRUE(isMember(user, findRecord(*node, kRecordTypeGroups, kGroup).value()));

  ASSERT_TRUE(node->removeMember(user, group).has_value());
  EXPECT_FALSE(isMember(user, findRecord(*node, kRecordTypeGroups, kGroup).value()));
  // Removing a user who has already left must be reported as an error, not pass as a change.
  auto again = node->removeMember(user, group);
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().description.find("not a member"), std::string::npos);

  // A name the tool would read as an option is never found, and never handed to the tool.
  EXPECT_FALSE(findRecord(*node, kRecordTypeUsers, "-rf").has_value());
  // Renaming a valid record gets past the check in findRecord, so this tests that addMember
  // refuses such a name itself.
  auto optionLike = user;
  optionLike.name = "-rf";
  EXPECT_FALSE(node->addMember(optionLike, group).has_value());
  EXPECT_EQ(readFile(dir / "etc/group").find("-rf"), std::string::npos);

  EXPECT_EQ(testing_support::machineAccountFiles(), before);
}
