/*
 * Runs the directory layer against a recording directory and checks both the result it answers and
 * the exact changes it asks for. The fixture supplies accounts, groups and a table of reference
 * counts that plays the manager's part. One test walks through the add and remove results, one
 * leaves out the node, and one loads provisioned contracts and checks that their members cannot be
 * removed.
 */
#include <gtest/gtest.h>

#include "enforcement/execution/jit/QELJITDirectory.h"
#include "platform/directory/DirectorySettings.h"
#include "platform/directory/RecordingDirectory.h"
#include "testing/clientitems/ClientItemFixtures.h"
#include "testing/support/TestRoot.h"

using namespace qel;
using platform::RecordingDirectory;
using R = QELJITMembershipResult;

namespace {

// The tests ask for "admin" but expect changes to "sudo", the name the administrators group has in
// this directory. Bob is listed in sudo from the start, while ada belongs to staff only through
// her primary group id 20.
struct JitDirectoryFixture {
  std::shared_ptr<RecordingDirectory> directory = std::make_shared<RecordingDirectory>();
  std::map<std::pair<std::string, std::string>, int> counts;

  JitDirectoryFixture() {
    platform::DirectorySettings::set({});
    directory->addUser("root", 0, 0);
    directory->addUser("ada", 501, 20);
    directory->addUser("bob", 502, 20);
    directory->addGroup("staff", 20);
    directory->addGroup("sudo", 27, {"bob"});
  }

  // The callback holds a pointer to this fixture, so the fixture must outlive the returned object
  // and stay where it is. A missing count is answered as nullopt rather than 0.
  QELJITDirectory make(bool withNode = true) {
    std::shared_ptr<platform::DirectoryNode> node;
    if (withNode) node = directory->openNode(platform::kLocalDefaultNode).value();
    return QELJITDirectory(node, [this](const std::string& user, const std::string& group) {
      auto found = counts.find({user, group});
      return found == counts.end() ? std::nullopt : std::optional<int>(found->second);
    });
  }
};

zv::ProvisionedUserGroupResourceContract contract(const std::string& body) {
  auto parsed = testing_support::contractFromBody<zv::ProvisionedUserGroupResourceContract>(body);
  EXPECT_TRUE(parsed);
  return *parsed;
}

}  // namespace

TEST(QELJITDirectoryTest, AddingAndRemovingAnswerEachResult) {
  struct Case {
    const char* what;
    bool add;
    std::string user, group;
    bool counted;  // the manager holds a reference for the membership
    bool fail;
    R result;
    std::vector<std::string> changes;
  };
  // The count decides what an existing membership means. Bob is already in sudo: with no count an
  // add answers NotManaged and changes nothing, but with a count of 1 it answers Added and the
  // directory is asked again. Ada in staff is NotManaged as well, although the group does not list
  // her.
  const std::vector<Case> cases = {
      {"add", true, "ada", "admin", false, false, R::Added, {"add ada sudo"}},
      {"existing member", true, "bob", "admin", false, false, R::NotManaged, {}},
      {"primary group", true, "ada", "staff", false, false, R::NotManaged, {}},
      {"own earlier grant", true, "bob", "sudo", true, false, R::Added, {"add bob sudo"}},
      {"refused add", true, "ada", "sudo", false, true, R::AddFailed, {"add ada sudo"}},
      {"unknown user", true, "eve", "sudo", false, false, R::RecordNotFound, {}},
      {"unknown group", true, "ada", "wheel", false, false, R::RecordNotFound, {}},
      {"option-like user", true, "-ada", "sudo", false, false, R::RecordNotFound, {}},
      {"remove", false, "bob", "admin", true, false, R::Removed, {"remove bob sudo"}},
      {"not a member", false, "ada", "sudo", false, false, R::NotMember, {}},
      {"refused remove", false, "bob", "sudo", false, true, R::RemoveFailed, {"remove bob sudo"}},
      {"group with a colon", false, "bob", "sudo:x", false, false, R::RecordNotFound, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JitDirectoryFixture fixture;
    // Stored under the group name as the case gives it, which may be "admin" rather than "sudo".
    if (c.counted) fixture.counts[{c.user, c.group}] = 1;
    fixture.directory->setChangesFail(c.fail);
    auto jit = fixture.make();
    EXPECT_EQ(c.add ? jit.addUser(c.user, c.group) : jit.removeUser(c.user, c.group), c.result);
    // A refused change is still recorded, so the AddFailed and RemoveFailed rows expect one
    // attempt. The other unsuccessful rows expect none, since they are settled before a change is
    // tried.
    EXPECT_EQ(fixture.directory->changes(), c.changes);
  }
}

TEST(QELJITDirectoryTest, WithoutANodeOnlyProvisionedRemovalsAnswerOtherwise) {
  JitDirectoryFixture fixture;
  auto jit = fixture.make(false);
  EXPECT_EQ(jit.addUser("ada", "admin"), R::InvalidNode);
  EXPECT_EQ(jit.removeUser("ada", "admin"), R::InvalidNode);
  EXPECT_EQ(jit.getRecordNameForAttribute(platform::kAttributeUniqueID, "501",
                                          platform::kRecordTypeUsers),
            std::nullopt);
}

TEST(QELJITDirectoryTest, ProvisionedContractsProtectTheirMembers) {
  testing_support::LogCapture log;
  JitDirectoryFixture fixture;
  auto jit = fixture.make();
  jit.loadProvisionedManagedGroups({
      contract("<Name>admins</Name><RelativeId>544</RelativeId><IncludeBuiltinUsers>"
               "<a><d>false</d><g>false</g><l>true</l><r>501</r></a>"
               "<a><d>false</d><g>false</g><l>true</l><r>4242</r></a>"
               "</IncludeBuiltinUsers>"),
      contract("<Name>empty</Name><AccountName>staff</AccountName>"),
      contract("<Name>users</Name><RelativeId>545</RelativeId><IncludeProvisionedUsers>"
               "<ProvisionedAccount><AccountName>bob</AccountName></ProvisionedAccount>"
               "</IncludeProvisionedUsers>"),
      contract("<Name>named</Name><AccountName>staff</AccountName><IncludeProvisionedUsers>"
               "<ProvisionedAccount><AccountName>bob</AccountName></ProvisionedAccount>"
               "</IncludeProvisionedUsers>"),
  });
  // Four contracts leave two groups. RelativeId 544 leads to sudo, where uid 501 becomes ada and
  // 4242 is skipped; 545 matches no group; staff comes up twice, and the contract without members
  // adds nothing to bob's.
  EXPECT_EQ(jit.provisionedManagedGroups(),
            (std::map<std::string, std::set<std::string>>{{"sudo", {"ada"}}, {"staff", {"bob"}}}));
  EXPECT_TRUE(
      log->contains("Unable to find user for uid '4242', skipping for provisioned user "
                    "group resource contract '"));
  EXPECT_TRUE(log->contains("Unable to find group for RelativeId '545'"));
  EXPECT_TRUE(log->contains("Loaded '2' provisioned managed groups."));

  // The enforced membership stays, whichever name of the administrators group is used, and the
  // directory is not even asked.
  EXPECT_EQ(jit.removeUser("ada", "admin"), R::NotManaged);
  // Ada is not listed in sudo here, so an ordinary removal would answer NotMember. NotManaged
  // shows that the provisioned groups are consulted before the membership.
  EXPECT_EQ(jit.removeUser("ada", "sudo"), R::NotManaged);
  EXPECT_TRUE(fixture.directory->changes().empty());

  // Loading replaces the earlier set instead of adding to it, so an empty list lifts the
  // protection.
  jit.loadProvisionedManagedGroups(std::vector<zv::ProvisionedUserGroupResourceContract>{});
  EXPECT_TRUE(jit.provisionedManagedGroups().empty());
}
