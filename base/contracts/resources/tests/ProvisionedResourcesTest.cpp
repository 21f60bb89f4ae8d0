/*
 * Pins down how the XML of provisioned users and groups becomes contracts, with one full sample of
 * each kind and small bodies for the edge cases. Failure has two scopes: a malformed entry in a
 * group's account lists is logged and left out while the group still decodes, but account flags
 * that don't fit 32 bits fail the whole user. Elements that are absent give empty optionals or
 * empty lists rather than errors.
 */
#include <gtest/gtest.h>

#include "base/contracts/resources/ProvisionedUserGroupResourceContract.h"
#include "base/contracts/resources/ProvisionedUserResourceContract.h"
#include "testing/clientitems/ClientItemFixtures.h"
#include "testing/support/TestRoot.h"

using namespace zv;
using testing_support::contractFromBody;
using testing_support::LogCapture;
using testing_support::sampleContract;

TEST(ProvisionedResourcesTest, UserSampleAndItsPasswordOptions) {
  const auto user = sampleContract<ProvisionedUserResourceContract>();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->relativeId(), 502);
  EXPECT_EQ(user->accountName(), "svc-backup");
  EXPECT_EQ(user->accountDescription(), "Backup service account");
  EXPECT_EQ(user->accountFullName(), "");  // present and empty is not absent
  EXPECT_EQ(user->accountFlags(), 66048);
  EXPECT_FALSE(user->password());
  EXPECT_FALSE(user->password2());
  EXPECT_EQ(user->passwordHash(), "c2NlrXVhSRzje3x=");
  // The flags after the length 16 are change authorization, lowercase, uppercase, symbols and
  // numbers, so the single false means no symbols.
  ASSERT_TRUE(user->initialPasswordRandomizationOptions());
  EXPECT_EQ(*user->initialPasswordRandomizationOptions(),
            RandomizePasswordParameters(502, "svc-backup", 16, true, true, true, false, true));
}

TEST(ProvisionedResourcesTest, UserPasswordOptionsNeedAnElementWithContent) {
  const auto missing = contractFromBody<ProvisionedUserResourceContract>("");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->initialPasswordRandomizationOptions());
  EXPECT_FALSE(missing->accountFullName());

  // An options element without children counts as no options at all, not as a set of defaults.
  const auto empty =
      contractFromBody<ProvisionedUserResourceContract>("<InitialPasswordRandomizationOptions/>");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->initialPasswordRandomizationOptions());

  // The options element holds no account of its own: the id 501 and the name alice come from the
  // surrounding user. Flags that are left out become false.
  const auto lengthOnly = contractFromBody<ProvisionedUserResourceContract>(
      "<RelativeId>501</RelativeId><AccountName>alice</AccountName>"
      "<InitialPasswordRandomizationOptions><PasswordLength>16</PasswordLength>"
      "</InitialPasswordRandomizationOptions>");
  ASSERT_TRUE(lengthOnly);
  EXPECT_EQ(*lengthOnly->initialPasswordRandomizationOptions(),
            RandomizePasswordParameters(501, "alice", 16, false, false, false, false, false));

  // A length of 0 is kept here, whereas RandomizePasswordParameters::fromParameters refuses it, so
  // code that takes options from a user must check the length itself.
  const auto zeroLength = contractFromBody<ProvisionedUserResourceContract>(
      "<InitialPasswordRandomizationOptions><PasswordLength>0</PasswordLength>"
      "</InitialPasswordRandomizationOptions>");
  ASSERT_TRUE(zeroLength);
  EXPECT_EQ(zeroLength->initialPasswordRandomizationOptions()->passwordLength(), 0);
}

TEST(ProvisionedResourcesTest, GroupSampleKeepsGoodEntriesAndLogsTheOthers) {
  // The capture has to exist before the sample is decoded, because the lines checked below are
  // logged during decoding.
  LogCapture log;
  const auto group = sampleContract<ProvisionedUserGroupResourceContract>();
  ASSERT_TRUE(group);
  EXPECT_EQ(group->accountDescription(), "Developers of this machine");
  EXPECT_EQ(group->accountName(), "devs");
  EXPECT_TRUE(group->exactMembership());
  EXPECT_FALSE(group->includePrimaryUser());
  EXPECT_EQ(group->relativeId(), 1001);
  // The rejected entry spells its flag True with a capital; Booleans are read by exact case, so
  // the entry is logged and only the one with id 544 remains.
  EXPECT_EQ(group->includeBuiltinUsers(), (std::vector<BuiltinAccount>{{false, true, true, 544}}));
  EXPECT_TRUE(log->contains("Invalid BuiltinUser element:\n<BuiltinAccount><IsDomain>True"));

  ASSERT_EQ(group->includeProvisionedUsers().size(), 2u);
  EXPECT_EQ(group->includeProvisionedUsers()[0].accountName(), "(adm)");
  EXPECT_EQ(group->includeProvisionedUsers()[0].relativeId(), 0);
  EXPECT_TRUE(group->includeProvisionedUsers()[0].accountNameRegex());
  EXPECT_EQ(group->includeProvisionedUsers()[1].accountName(), "alice");
  EXPECT_EQ(group->includeProvisionedUsers()[1].relativeId(), 502);
  // The space before 503 is enough to make the number malformed, and that drops bob's entry as a
  // whole instead of giving it a default id.
  EXPECT_TRUE(
      log->contains("Invalid ProvisionedAccount element:\n<ProvisionedAccount>"
                    "<AccountName>bob</AccountName><RelativeId> 503</RelativeId>"));

  EXPECT_TRUE(group->excludeBuiltinUsers().empty());
  ASSERT_EQ(group->excludeProvisionedUsers().size(), 1u);
  EXPECT_EQ(group->excludeProvisionedUsers()[0].accountName(), "guest");
  EXPECT_TRUE(group->ignoreBuiltinUsers().empty());
  ASSERT_EQ(group->ignoreProvisionUsers().size(), 1u);
  // An expression that doesn't compile is logged, but the entry stays in the list without a regex
  // and is then compared as plain text.
  EXPECT_FALSE(group->ignoreProvisionUsers()[0].accountNameRegex());
  EXPECT_TRUE(log->contains("Encountered invalid regular expression \"(adm\" - "));

  const auto bare = contractFromBody<ProvisionedUserGroupResourceContract>("");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->includeBuiltinUsers().empty() && bare->includeProvisionedUsers().empty() &&
              bare->excludeBuiltinUsers().empty() && bare->excludeProvisionedUsers().empty() &&
              bare->ignoreBuiltinUsers().empty() && bare->ignoreProvisionUsers().empty());
}

// The parts are read by position, not by element name, which is why these made-up names still
// decode. Only the first entry survives: the second has a fifth part, the third has yes for a
// Boolean and the fourth has five for a number. A negative id such as -5 is accepted.
TEST(ProvisionedResourcesTest, BuiltinEntriesNeedExactlyFourParts) {
  const auto group = contractFromBody<ProvisionedUserGroupResourceContract>(
      "<IncludeBuiltinUsers>"
      "<a><d>true</d><g>false</g><l>true</l><r>-5</r></a>"
      "<a><d>true</d><g>false</g><l>true</l><r>5</r><x/></a>"
      "<a><d>true</d><g>false</g><l>yes</l><r>5</r></a>"
      "<a><d>true</d><g>false</g><l>true</l><r>five</r></a>"
      "</IncludeBuiltinUsers>");
  ASSERT_TRUE(group);
  EXPECT_EQ(group->includeBuiltinUsers(), (std::vector<BuiltinAccount>{{true, false, true, -5}}));
}

// A name in parentheses is an expression searched for anywhere in the candidate, so (adm) finds
// sysadmin, while the anchors in (^adm$) rule out admin. Other names need full equality, and so
// does (adm, which is no valid expression. Letter case counts both ways.
TEST(ProvisionedResourcesTest, AccountNamesMatchByExpressionOrByEquality) {
  struct Case {
    std::string account;
    std::string name;
    bool matches;
  } cases[] = {
      {"(adm)", "sysadmin", true}, {"(adm)", "ADM", false},    {"(^adm$)", "admin", false},
      {"adm", "adm", true},        {"adm", "sysadmin", false}, {"adm", "Adm", false},
      {"(adm", "(adm", true},      {"(adm", "adm", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProvisionedAccount(c.account, 0).matches(c.name), c.matches)
        << c.account << " " << c.name;
  }
  // Equality covers the id and the written text of the name, so separately compiled expressions
  // compare equal when their text is the same.
  EXPECT_EQ(ProvisionedAccount("(adm)", 1), ProvisionedAccount("(adm)", 1));
  EXPECT_NE(ProvisionedAccount("(adm)", 1), ProvisionedAccount("(adm)", 2));
  EXPECT_NE(ProvisionedAccount("(adm)", 1), ProvisionedAccount("(ADM)", 1));
}

// The first value is one below the 32-bit minimum and must be refused rather than wrapped; the
// second is the minimum itself and must pass. The error names the property at fault.
TEST(ProvisionedResourcesTest, AccountFlagsOutsideThirtyTwoBitsFail) {
  const auto made = XmlBasedContractFactory::shared().makeContract(testing_support::clientItem(
      ProvisionedUserResourceContract::kTypeName, "<AccountFlags>-2147483649</AccountFlags>"));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), XmlBasedContractError::invalidProperty("AccountFlags"));
  const auto lowest =
      contractFromBody<ProvisionedUserResourceContract>("<AccountFlags>-2147483648</AccountFlags>");
  ASSERT_TRUE(lowest);
  EXPECT_EQ(lowest->accountFlags(), INT32_MIN);
}
