// What the inventory writes into its event: the account resources and their rows, and one run
// over the fixture's accounts with the lines that tell what was passed over.
#include <gtest/gtest.h>

#include <fstream>

#include "base/config/identity/SystemConfig.h"
#include "base/config/names/DataLoadingType.h"
#include "localsecurity/LocalSecurityServices.h"
#include "localsecurity/inventory/LocalAccountResources.h"
#include "localsecurity/inventory/LocalUserGroupInventoryCommand.h"
#include "localsecurity/tests/LocalSecurityFixture.h"
#include "localsecurity/tests/StubAccounts.h"

using namespace zv;
using namespace zv::localsecurity;
using localsecurity_test::sidOf;
using localsecurity_test::StubGroup;
using localsecurity_test::StubUser;
namespace fs = std::filesystem;

namespace {

// Builds inventory events in memory and reads them back as XML, so that each test can state the
// rows, keys and links it expects as plain text. The first two tests call the resource functions
// directly on an event of their own; the later ones run the whole command over the fixture's
// account files. The helpers selected and rows serve both groups.
const AgentIdentifier kAgent(uuidLiteral(events_test::kAgentId));

std::vector<XmlElement> selected(const XmlElement& from, const std::string& xpath) {
  auto found = from.select(xpath);
  EXPECT_TRUE(found) << xpath;
  return found ? *found : std::vector<XmlElement>{};
}

// The attributes of each row of a data class of the resource, "c1=... c2=..." in order.
std::vector<std::string> rows(ResourceInventory& resource, const DataClass& dataClass) {
  // A row with only c2 and c4 set reads "c2=... c4=...": an absent column is simply left out,
  // which is how the tests see that a value was not written. An attribute that is present but
  // empty would still show, as "c4=". A column above c8 would go unseen.
  std::vector<std::string> texts;
  for (const auto& row : selected(resource.element(), "resourceData/dataClasses/dataClass[@guid='" +
                                                          dataClass.description() + "']/row")) {
    std::string text;
    for (int column = 1; column <= 8; ++column) {
      const auto name = "c" + std::to_string(column);
      if (const auto value = row.attribute(name))
        text += (text.empty() ? "" : " ") + name + "=" + *value;
    }
    texts.push_back(text);
  }
  return texts;
}

}  // namespace

TEST(LocalAccountResourcesTest, UsersGroupsAndWellKnownPrincipals) {
  InventoryEvent event(kAgent);
  // 1709647629123 milliseconds after the epoch is 14:07:09.123 UTC on 5 March 2024, the time
  // expected in c2 of the user row; the flags 513 come back in c4.
  const StubUser ada({.hostName = "host",
                      .accountName = "ada",
                      .securityId = sidOf("S-1-5-21-1-2-3-3000"),
                      .lastPasswordChange = std::chrono::system_clock::time_point(
                          std::chrono::milliseconds(1709647629123)),
                      .flags = AccountFlags(513)});
  auto [first, created] = addLocalUserResource(event, kAgent, ada);
  // Adding the same account twice must give the same resource and no second row: the row checks
  // below run after both calls and still find one of each.
  auto [again, createdAgain] = addLocalUserResource(event, kAgent, ada);
  EXPECT_TRUE(created);
  EXPECT_FALSE(createdAgain);
  EXPECT_EQ(again.resourceRef(), first.resourceRef());
  EXPECT_EQ(first.name(), "host\\ada");
  // c2 is the last part of the SID, 3000. The account has no real name and is not built in, so c4
  // and c6 are left out.
  EXPECT_EQ(rows(first, LocalAccountDataClass::globalAccountDetails()),
            std::vector<std::string>{"c1=" + kAgent.uuidString() +
                                     " c2=3000 c3=ada c5=S-1-5-21-1-2-3-3000"});
  EXPECT_EQ(rows(first, LocalAccountDataClass::localUserDetails()),
            std::vector<std::string>{"c2=2024-03-05T14:07:09.123Z c4=513"});
  const auto key = selected(first.element(), "resource/resourceTypeKeys/resourceTypeKey");
  ASSERT_EQ(key.size(), 1u);
  EXPECT_EQ(key[0].attribute("guid"),
            ResourceType::GlobalAccountDetails::domainRid().description());
  // The key pairs the agent's own identifier with the relative id and carries no SID, even though
  // the SID has a domain part of its own.
  EXPECT_EQ(key[0].attribute("AccountDomain"), kAgent.uuidString());
  EXPECT_EQ(key[0].attribute("Rid"), "3000");
  EXPECT_EQ(key[0].attribute("SID"), std::nullopt);

  // An identifier of one subauthority is a well-known principal: keyed by it, no rows.
  const StubUser system(
      {.hostName = "host", .accountName = "system", .securityId = sidOf("S-1-5-18")});
  // The created flag is false on this first call too, so a caller cannot read false as proof that
  // the resource was already there.
  auto [principal, principalCreated] = addLocalUserResource(event, kAgent, system);
  EXPECT_FALSE(principalCreated);
  EXPECT_EQ(principal.resource().resourceType(), ResourceType::wellKnownPrincipal());
  const auto principalKey = selected(principal.element(), "resource/resourceTypeKeys/*");
  ASSERT_EQ(principalKey.size(), 1u);
  EXPECT_EQ(principalKey[0].attribute("SID"), "S-1-5-18");
  EXPECT_EQ(principalKey[0].attribute("Rid"), "18");
  EXPECT_TRUE(selected(principal.element(), "resourceData").empty());

  // A group: its account row (c6 for a built-in one) and an empty collection of members.
  const StubGroup administrators({.hostName = "host",
                                  .accountName = "sudo",
                                  .realName = "Administrators",
                                  .securityId = SecurityIdentifier::administrators(),
                                  .isBuiltIn = true,
                                  .flags = AccountFlags(1)});
  auto group = addLocalGroupResource(event, kAgent, administrators).first;
  EXPECT_EQ(group.resource().resourceType(), ResourceType::localUserGroup());
  EXPECT_EQ(rows(group, LocalAccountDataClass::globalAccountDetails()),
            std::vector<std::string>{"c1=" + kAgent.uuidString() +
                                     " c2=544 c3=sudo c4=Administrators c5=S-1-5-32-544 c6=1"});
  EXPECT_TRUE(rows(group, LocalAccountDataClass::localUserDetails()).empty());
  const auto members = selected(group.element(), "resourceData/parentResourceAssociations/*");
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].attribute("guid"),
            LocalAccountIdentifiers::groupMembershipAssociation().uuidString());
  EXPECT_TRUE(members[0].childElements().empty());
}

TEST(LocalAccountResourcesTest, ComputerAndPasswordRows) {
  InventoryEvent event(kAgent);
  auto& computer = event.thisResource();
  addGlobalDomainDetails(computer, "Test Machine", sidOf("S-1-5-21-1-2-3"));
  // The eight settings fill c1 to c8 in order. Zeros are written out as 0, and kNoLimit appears as
  // 2147483647, the largest signed 32-bit number, so no column is missing.
  addLocalAccountSettings(computer, {8, 0, GlobalPasswordPolicy::kNoLimit, 3, 5, 4, 900, 0});
  EXPECT_EQ(rows(computer, LocalAccountDataClass::globalDomainDetails()),
            std::vector<std::string>{"c1=Test Machine c2=S-1-5-21-1-2-3"});
  EXPECT_EQ(rows(computer, LocalAccountDataClass::localAccountSettings()),
            std::vector<std::string>{"c1=8 c2=0 c3=2147483647 c4=3 c5=5 c6=4 c7=900 c8=0"});

  // Without a date c1 is left out, and without the optional identifier c5 is, while the number 0
  // still gives c4=0. The second call adds a row of its own after the first, although both carry
  // the same text in c2.
  addPasswordChange(computer, std::nullopt, "ZW5jcnlwdGVk", 0, std::nullopt, kAgent);
  addPasswordChange(computer,
                    std::chrono::system_clock::time_point(std::chrono::milliseconds(1000)),
                    "ZW5jcnlwdGVk", 5, uuidLiteral("11111111-2222-3333-4444-555555555555"), kAgent);
  const auto provider = LocalAccountIdentifiers::webEncryptionProvider().uuidString();
  EXPECT_EQ(rows(computer, LocalAccountDataClass::userAccountPasswordChange()),
            (std::vector<std::string>{
                "c2=ZW5jcnlwdGVk c3=" + provider + " c4=0 c7=" + kAgent.uuidString(),
                "c1=1970-01-01T00:00:01.000Z c2=ZW5jcnlwdGVk c3=" + provider +
                    " c4=5 c5=11111111-2222-3333-4444-555555555555 c7=" + kAgent.uuidString()}));
}

// Runs the whole command over the account files of the base fixture and turns the finished event
// into lists of names. Tests that need other accounts change those files before they call
// command().
class LocalUserGroupInventoryTest : public localsecurity_test::LocalSecurityTest {
 protected:
  std::unique_ptr<LocalUserGroupInventoryCommand> command() {
    auto made = LocalUserGroupInventoryCommand::make(services(), uuidLiteral(kPolicyId));
    EXPECT_TRUE(made);
    return made ? std::move(*made) : nullptr;
  }

  // The names of the event's account resources, in order.
  static std::vector<std::string> resourceNames(LocalUserGroupInventoryCommand& inventory) {
    // Resources without a name element are not listed. The computer is one of these: the test with
    // no accounts expects an empty list here while still reading rows from the computer.
    std::vector<std::string> names;
    for (const auto& name : selected(inventory.event().element(), "//resourceItem/name"))
      names.push_back(name.text());
    return names;
  }

  // The names of the resources a resource (the computer's when none is named) is tied to by
  // one kind of association.
  static std::vector<std::string> linked(LocalUserGroupInventoryCommand& inventory,
                                         const std::string& from, const Uuid& kind) {
    // Links are followed in two steps: the association gives a reference, and the resource with
    // that ref gives the name. A reference to nothing adds no name, so a dangling link shows up as
    // a shorter list.
    std::vector<std::string> names;
    const auto& body = inventory.event().element();
    // Reference 1 is taken to be the computer. A name goes between single quotes in the query, so
    // it must not hold one itself; two resources of one name would both match.
    const auto which = from.empty() ? "@ref='1'" : "name='" + from + "'";
    for (const auto& link : selected(body, "//resourceItem[" + which +
                                               "]/resourceData/parentResourceAssociations/"
                                               "resourceAssociations[@guid='" +
                                               kind.uuidString() + "']/resourceAssociation")) {
      for (const auto& target : selected(
               body, "//resourceItem[@ref='" + *link.attribute("resourceReference") + "']/name"))
        names.push_back(target.text());
    }
    return names;
  }
};

TEST_F(LocalUserGroupInventoryTest, EveryUsableAccountOnceWithTheComputerAndTheMemberships) {
  testing_support::LogCapture log;
  auto inventory = command();
  ASSERT_TRUE(inventory->inventoryLocalAccounts());
  EXPECT_EQ(inventory->targetId(), DataLoadingType::defaultType());

  const std::vector<std::string> users{"testhost\\root", "testhost\\daemon", "testhost\\ada",
                                       "testhost\\bob",  "testhost\\cara",   "testhost\\dan"};
  const std::vector<std::string> groups{"testhost\\sudo", "testhost\\staff", "testhost\\empty"};
  auto expected = users;
  expected.insert(expected.end(), groups.begin(), groups.end());
  EXPECT_EQ(resourceNames(*inventory), expected);
  EXPECT_EQ(linked(*inventory, "", LocalAccountIdentifiers::computerLocalUserAssociation()), users)
      << "the computer first";
  EXPECT_EQ(linked(*inventory, "", LocalAccountIdentifiers::computerLocalGroupAssociation()),
            groups);
  // The group file also names staff and ghost as members of sudo; neither matches a user resource,
  // so they are logged and leave no link.
  EXPECT_EQ(
      linked(*inventory, "testhost\\sudo", LocalAccountIdentifiers::groupMembershipAssociation()),
      (std::vector<std::string>{"testhost\\ada", "testhost\\bob"}));
  EXPECT_EQ(
      linked(*inventory, "testhost\\staff", LocalAccountIdentifiers::groupMembershipAssociation()),
      (std::vector<std::string>{"testhost\\cara", "testhost\\dan"}));

  // Each passed-over entry leaves its reason in the log: odd for its SID, the groups root and ada
  // because the map already holds their key, and two members of sudo that match no user.
  for (const auto& line : {
           "Skipping account odd because it does not have a valid SID",
           "Not adding local group root because the account resource map contains a key for it.",
           "Not adding local group ada because the account resource map contains a key for it.",
           "Unable to find user member staff for group sudo",
           "Unable to find user member ghost for group sudo",
           "Adding global password policy.",
       })
    EXPECT_TRUE(log->contains(line)) << line;
  EXPECT_EQ(log->count("Adding local user ada"), 1u) << "a second user of a name is passed over";
  EXPECT_FALSE(log->contains("Adding members for local group empty"));
}

TEST_F(LocalUserGroupInventoryTest, TheAdministratorsGroupEvenWhenAUserHasItsName) {
  // Appending keeps the fixture's accounts. The temporary stream is closed at the end of the
  // statement, so the line is in the file before the command is made.
  std::ofstream(accounts() / "etc/passwd", std::ios::app) << "sudo:x:1100:1100::/:/bin/sh\n";
  auto inventory = command();
  inventory->inventoryLocalAccounts();
  const auto names = resourceNames(*inventory);
  // Unlike the groups root and ada in the test above, sudo is kept beside a user of its name.
  EXPECT_EQ(std::ranges::count(names, "testhost\\sudo"), 2) << "the user and the group";
  EXPECT_EQ(
      linked(*inventory, "", LocalAccountIdentifiers::computerLocalGroupAssociation()).front(),
      "testhost\\sudo");
}

TEST_F(LocalUserGroupInventoryTest, NoAccountsAndNoPolicyStillGiveTheComputer) {
  testing_support::writeFile(accounts() / "etc/passwd", "");
  testing_support::writeFile(accounts() / "etc/group", "");
  fs::remove(accounts() / "etc/login.defs");
  testing_support::LogCapture log;
  auto inventory = command();
  ASSERT_TRUE(inventory->inventoryLocalAccounts());
  EXPECT_EQ(resourceNames(*inventory), std::vector<std::string>{});
  auto& computer = inventory->event().thisResource();
  EXPECT_EQ(rows(computer, LocalAccountDataClass::globalDomainDetails()).size(), 1u);
  EXPECT_TRUE(rows(computer, LocalAccountDataClass::localAccountSettings()).empty());
  // With nothing to link, the computer has no association element at all; a group without members,
  // in contrast, keeps an empty collection.
  EXPECT_TRUE(selected(computer.element(), "resourceData/parentResourceAssociations").empty());
  EXPECT_TRUE(log->contains("No global password policy found."));
}
