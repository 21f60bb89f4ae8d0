/*
 * Tests the mapping between numeric Unix account ids and security identifiers in S-1-... form. A
 * machine identifier is derived from the platform UUID, and an account's identifier is that prefix
 * followed by one relative identifier computed from the user or group id. Most tests pass a fixed
 * prefix and need no surroundings. Those that ask for this machine's own identifiers install fake
 * machine facts first, and the last one also a directory service reading passwd and group files
 * from a temporary folder.
 */
#include <gtest/gtest.h>

#include "base/security/AccountSecurityIdentifiers.h"
#include "platform/directory/linux/AccountFilesDirectory.h"
#include "testing/support/FakeMachineFacts.h"
#include "testing/support/TempDir.h"

using zv::AccountSecurityIdentifiers;
using zv::SecurityIdentifier;

namespace {

// Throws on malformed text, so a mistyped literal ends the test instead of being compared as if it
// were valid.
SecurityIdentifier sid(std::string_view text) {
  auto parsed = SecurityIdentifier::parse(text);
  if (!parsed) throw std::runtime_error(parsed.error().description());
  return *parsed;
}

// The fixed prefix for the tests that need no machine facts. It is parsed once, on first use, and
// shared by reference.
const SecurityIdentifier& machine() {
  static const SecurityIdentifier value = sid("S-1-5-21-100-200-300");
  return value;
}

}  // namespace

TEST(AccountSecurityIdentifiersTest, MachineIdentifierIsStableAndDependsOnlyOnTheUuid) {
  const auto first =
      AccountSecurityIdentifiers::machineIdentifier("4c4c4544-0037-3010-8052-b4c04f4e4a32");
  // The same UUID as above in capitals and braces. Spelling must not matter, while the last digit
  // changed below must give another identifier.
  const auto again =
      AccountSecurityIdentifiers::machineIdentifier("{4C4C4544-0037-3010-8052-B4C04F4E4A32}");
  const auto other =
      AccountSecurityIdentifiers::machineIdentifier("4C4C4544-0037-3010-8052-B4C04F4E4A33");
  ASSERT_TRUE(first && again && other);
  EXPECT_EQ(*first, *again);
  EXPECT_NE(*first, *other);
  EXPECT_TRUE(first->stringValue().starts_with("S-1-5-21-"));
  // The four are the leading 21 and the three numbers derived from the UUID.
  EXPECT_EQ(first->subauthorityCount(), 4);
  // Pinned: every process and every release must derive the same identifier.
  EXPECT_EQ(first->stringValue(), "S-1-5-21-3016947428-1268300298-597470489");

  EXPECT_FALSE(AccountSecurityIdentifiers::machineIdentifier("not a uuid"));
}

TEST(AccountSecurityIdentifiersTest, MachineIdentifierFromTheMachineFacts) {
  testing_support::ScopedMachineFacts facts;
  EXPECT_EQ(AccountSecurityIdentifiers::machineIdentifier(),
            AccountSecurityIdentifiers::machineIdentifier(*facts->uuid));
  // The value was available a moment ago, so this also shows that the derived identifier is not
  // kept from an earlier call.
  facts->uuid.reset();
  EXPECT_FALSE(AccountSecurityIdentifiers::machineIdentifier());
}

// Users get 1000 + 2 * id and groups 1001 + 2 * id, so even numbers are users and odd ones groups.
// Id 501 gives 2002 and 2003. Id 2147483147 gives 4294967294 and 4294967295, the last values in 32
// bits; the next id would need 4294967296 and must yield nothing instead of wrapping to a small
// number that belongs to someone else.
TEST(AccountSecurityIdentifiersTest, IdsAndRelativeIdentifiers) {
  struct Case {
    std::uint32_t id;
    std::optional<std::uint32_t> user;
    std::optional<std::uint32_t> group;
  };
  const Case cases[] = {
      {0, 1000, 1001},
      {1, 1002, 1003},
      {501, 2002, 2003},
      {65534, 132068, 132069},
      {2147483147, 4294967294u, 4294967295u},  // the last ids that fit
      {2147483148, std::nullopt, std::nullopt},
      {UINT32_MAX, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(AccountSecurityIdentifiers::userRelativeIdentifier(c.id), c.user);
    EXPECT_EQ(AccountSecurityIdentifiers::groupRelativeIdentifier(c.id), c.group);
    const auto user = AccountSecurityIdentifiers::user(machine(), c.id);
    const auto group = AccountSecurityIdentifiers::group(machine(), c.id);
    ASSERT_EQ(user.has_value(), c.user.has_value());
    // The table leaves out user and group together, so this one test also covers the use of the
    // group value below.
    if (!user) continue;
    EXPECT_EQ(user->stringValue(), "S-1-5-21-100-200-300-" + std::to_string(*c.user));
    EXPECT_EQ(AccountSecurityIdentifiers::userId(machine(), *user), c.id);
    // The parity decides the kind: 2002 is user 501 and must not be taken for a group, and the
    // same holds the other way round for 2003.
    EXPECT_EQ(AccountSecurityIdentifiers::groupId(machine(), *user), std::nullopt);
    EXPECT_EQ(AccountSecurityIdentifiers::groupId(machine(), *group), c.id);
    EXPECT_EQ(AccountSecurityIdentifiers::userId(machine(), *group), std::nullopt);
  }
  EXPECT_EQ(AccountSecurityIdentifiers::user(machine(), UINT32_MAX).error().message,
            "User id 4294967295 has no relative identifier");
}

TEST(AccountSecurityIdentifiersTest, WhatNamesNoLocalAccount) {
  for (const char* text : {
           "S-1-5-21-100-200-300",         // the machine itself
           "S-1-5-21-100-200-300-999",     // below the first relative identifier
           "S-1-5-21-100-200-300-1000-1",  // one level too deep
           "S-1-5-21-100-200-3000-1000",   // a text prefix, not a sub-authority prefix
           "S-1-5-21-100-200-301-1000",    // another machine
           "S-1-5-32-544",                 // a well-known group
           "S-1-16-21-100-200-300-1000",   // another authority
       }) {
    SCOPED_TRACE(text);
    // Neither direction may produce an id, since a wrong match would give a foreign identifier the
    // rights of a local account.
    EXPECT_EQ(AccountSecurityIdentifiers::userId(machine(), sid(text)), std::nullopt);
    EXPECT_EQ(AccountSecurityIdentifiers::groupId(machine(), sid(text)), std::nullopt);
  }
}

// Being local is a wider notion than naming an account. Relative identifier 7 and the extra level
// after 1000 both count as local here, though neither converts to an id. The machine's own
// identifier is not local, because at least one more sub-authority must follow the prefix.
TEST(AccountSecurityIdentifiersTest, LocalComparesWholeSubAuthorities) {
  struct Case {
    const char* account;
    bool local;
  };
  const Case cases[] = {
      {"S-1-5-21-100-200-300-1000", true},
      {"S-1-5-21-100-200-300-7", true},
      {"S-1-5-21-100-200-300-1000-5", true},
      {"S-1-5-21-100-200-3000-1000", false},  // "S-1-5-21-100-200-300" is a text prefix
      {"S-1-5-21-100-200-30", false},
      {"S-1-5-21-100-200-300", false},
      {"S-1-5-21-100-200", false},
      {"S-1-15-21-100-200-300-1000", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AccountSecurityIdentifiers::isLocal(machine(), sid(c.account)), c.local) << c.account;
  }
}

TEST(AccountSecurityIdentifiersTest, AccountsOfThisMachine) {
  testing_support::ScopedMachineFacts facts;
  testing_support::TempDir accounts;
  testing_support::writeFile(accounts / "etc/passwd",
                             "root:x:0:0:root:/root:/bin/bash\n"
                             "ada:x:501:20:Ada:/home/ada:/bin/sh\n"
                             "odd:x:notanumber:20::/home/odd:/bin/sh\n"
                             "blank:x::20::/home/blank:/bin/sh\n"
                             "huge:x:99999999999:20::/home/huge:/bin/sh\n");
  testing_support::writeFile(accounts / "etc/group", "sudo:x:27:ada\nstaff:x:50:\n");
  // This replaces the service for the whole process, and it reads from a folder owned by this
  // test, so it is withdrawn again in the last line.
  platform::setDirectoryServiceForTesting(
      std::make_shared<platform::AccountFilesDirectory>(accounts.path()));
  // Hides the helper function of the same name: from here on the prefix comes from the fake
  // machine facts and not from the fixed text.
  const auto machine = *AccountSecurityIdentifiers::machineIdentifier();

  const auto ada = AccountSecurityIdentifiers::forUserName("ada");
  ASSERT_TRUE(ada) << ada.error().description();
  EXPECT_EQ(*ada, *AccountSecurityIdentifiers::user(machine, 501));
  EXPECT_EQ(AccountSecurityIdentifiers::forUserId(501), ada);
  // Without a machine argument the conversion compares against this machine's own identifier.
  EXPECT_EQ(AccountSecurityIdentifiers::userId(*ada), 501u);
  EXPECT_EQ(AccountSecurityIdentifiers::forUserName("nobody-here").error().message,
            "Could not get UUID for user nobody-here (no such user)");
  // An id that is no number, none, or too large names no one (never root).
  for (const auto* name : {"odd", "blank", "huge"})
    EXPECT_FALSE(AccountSecurityIdentifiers::forUserName(name)) << name;
  // The administrators group is the well-known identifier, by id and by name, and back.
  const auto administrators = SecurityIdentifier::administrators();
  EXPECT_EQ(AccountSecurityIdentifiers::forGroupId(27), administrators);
  EXPECT_EQ(AccountSecurityIdentifiers::forGroupName("sudo"), administrators);
  // The group file has no "admin"; the name is still accepted for the administrators group.
  EXPECT_EQ(AccountSecurityIdentifiers::forGroupName("admin"), administrators);
  EXPECT_EQ(AccountSecurityIdentifiers::groupId(administrators), 27u);
  // An ordinary group goes through the formula: 1001 + 2 * 50 = 1101.
  EXPECT_EQ(AccountSecurityIdentifiers::forGroupName("staff"),
            AccountSecurityIdentifiers::group(machine, 50));
  EXPECT_EQ(AccountSecurityIdentifiers::groupId(*AccountSecurityIdentifiers::group(machine, 50)),
            50u);
  // The reason given for the id alone is wrapped in the message for the lookup.
  EXPECT_EQ(AccountSecurityIdentifiers::forUserId(UINT32_MAX).error().message,
            "Could not get SID for user id 4294967295 (User id 4294967295 has no relative "
            "identifier)");

  // Without a platform UUID there is no machine identifier and so no account identifier.
  facts->uuid.reset();
  EXPECT_FALSE(AccountSecurityIdentifiers::forUserId(501));
  // Even an identifier made earlier cannot be turned back, because there is no prefix left to
  // compare it with.
  EXPECT_EQ(AccountSecurityIdentifiers::userId(*ada), std::nullopt);
  platform::setDirectoryServiceForTesting(nullptr);
}
