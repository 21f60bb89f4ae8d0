/*
 * Checks how account records are looked up and how group membership is decided, against a
 * RecordingDirectory that the tests fill with users and groups. A test opens the local node from
 * the directory, finds records or names through it, and compares the results with what was added.
 * Membership changes go through the node and are read back from the directory's member list and
 * change log. Which group answers as the administrators' depends on DirectorySettings, which is
 * shared by the process, so tests that rely on it set it first.
 */
#include <gtest/gtest.h>

#include "platform/directory/AdministratorsGroup.h"
#include "platform/directory/DirectorySettings.h"
#include "platform/directory/RecordingDirectory.h"

using namespace platform;

TEST(DirectoryMembershipTest, OnlySafeNamesCanBeFound) {
  struct Case {
    std::string name;
    bool safe;
  };
  const std::vector<Case> cases = {
      {"ada", true},        {"ada.lovelace", true}, {"ada_1$", true},   {"", false},
      {"-a", false},        {"--root", false},      {"ada:x", false},   {"ada,root", false},
      {"ada\nroot", false}, {"ada\tx", false},      {"ada\x7f", false}, {"ad-a", true},
  };
  RecordingDirectory directory;
  // Unsafe names get records too, so a failed lookup below comes from the check of the name and
  // not from a missing record.
  for (const auto& c : cases) {
    directory.addUser(c.name, 600, 20);
    directory.addGroup(c.name, 700);
  }
  auto node = directory.openNode(kLocalDefaultNode).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isSafeAccountName(c.name), c.safe);
    EXPECT_EQ(findRecord(*node, kRecordTypeUsers, c.name).has_value(), c.safe);
    EXPECT_EQ(findRecord(*node, kRecordTypeGroups, c.name).has_value(), c.safe);
  }
}

TEST(DirectoryMembershipTest, MembershipCountsListedMembersAndThePrimaryGroup) {
  RecordingDirectory directory;
  directory.addUser("ada", 501, 20);
  directory.addUser("bob", 502, 502);
  directory.addGroup("staff", 20);
  directory.addGroup("sudo", 27, {"bob"});
  // With no group configured, "admin" is expected to resolve to this directory's "sudo" group.
  DirectorySettings::set({});
  auto node = directory.openNode(kLocalDefaultNode).value();
  auto ada = findRecord(*node, kRecordTypeUsers, "ada").value();
  auto bob = findRecord(*node, kRecordTypeUsers, "bob").value();
  auto staff = findRecord(*node, kRecordTypeGroups, "staff").value();
  auto admins = findRecord(*node, kRecordTypeGroups, "admin").value();
  EXPECT_EQ(admins.name, "sudo");
  // The staff group lists nobody: ada belongs because her primary group id, 20, is the group's id.
  // Bob's is 502, so he is in sudo only by being listed there.
  EXPECT_TRUE(isMember(ada, staff));
  EXPECT_FALSE(isMember(bob, staff));
  EXPECT_TRUE(isMember(bob, admins));
  EXPECT_FALSE(isMember(ada, admins));

  ASSERT_TRUE(node->addMember(ada, admins).has_value());
  // The group is looked up again so that the check reads the membership after the change, not a
  // record fetched before it.
  EXPECT_TRUE(isMember(ada, findRecord(*node, kRecordTypeGroups, "admin").value()));
  ASSERT_TRUE(node->removeMember(ada, admins).has_value());
  EXPECT_EQ(directory.members("sudo"), std::vector<std::string>{"bob"});
  // The log names the real group, "sudo", although its record was found as "admin".
  EXPECT_EQ(directory.changes(), (std::vector<std::string>{"add ada sudo", "remove ada sudo"}));
}

TEST(DirectoryMembershipTest, RecordNamesAreFoundByAttributeAndTheAdministratorsIdentifier) {
  RecordingDirectory directory;
  directory.addUser("ada", 501, 20);
  directory.addGroup("wheel", 10);
  DirectorySettings::set({.administratorsGroup = "wheel"});
  auto node = directory.openNode(kLocalDefaultNode).value();
  struct Case {
    std::string_view type, attribute, value;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {kRecordTypeUsers, kAttributeUniqueID, "501", "ada"},
      {kRecordTypeUsers, kAttributeUniqueID, "0", std::nullopt},
      {kRecordTypeUsers, kAttributeRecordName, "ada", "ada"},
      {kRecordTypeGroups, kAttributeSMBSID, AdministratorsGroup::kSecurityIdentifier, "wheel"},
      {kRecordTypeGroups, kAttributeSMBSID, "S-1-5-32-545", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Finding no match is a success that holds nullopt; value() would throw only if the lookup
    // itself failed.
    EXPECT_EQ(findRecordName(*node, c.type, c.attribute, c.value).value(), c.name);
  }
  // A configured group that does not exist gives no name, and the lookup does not fall back to the
  // existing wheel group.
  DirectorySettings::set({.administratorsGroup = "absent"});
  EXPECT_EQ(findRecordName(*node, kRecordTypeGroups, kAttributeSMBSID,
                           AdministratorsGroup::kSecurityIdentifier)
                .value(),
            std::nullopt);
  // Later tests in the same process would otherwise still see "absent" as the administrators'
  // group.
  DirectorySettings::set({});
}

// A node without names of its own indexes its shared users: the first user of an id by the
// id's exact text, and every change of the users is seen, on this node as on another.
TEST(DirectoryMembershipTest, AUserNameByIdFollowsTheNodesUsers) {
  RecordingDirectory first;
  RecordingDirectory second;
  first.addUser("ada", 501, 20);
  first.addUser("ada2", 501, 20);
  second.addUser("zed", 501, 20);
  const auto nameOf = [](RecordingDirectory& directory, std::string_view id) {
    return directory.openNode(kLocalDefaultNode).value()->userNameForId(id).value();
  };
  EXPECT_EQ(nameOf(first, "501"), "ada");
  EXPECT_EQ(nameOf(first, "0501"), std::nullopt);
  EXPECT_EQ(nameOf(first, "502"), std::nullopt);
  // Id 502 was looked up just before and had no user, so this shows that an earlier miss does not
  // hide a user added later.
  first.addUser("bob", 502, 20);
  EXPECT_EQ(nameOf(first, "502"), "bob");
  // Both directories have a user with id 501, and asking them in turn shows that neither answers
  // from the other's users.
  EXPECT_EQ(nameOf(second, "501"), "zed");
  EXPECT_EQ(nameOf(first, "501"), "ada");
}
