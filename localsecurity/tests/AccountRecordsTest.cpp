// Reading local accounts: the typed readers of one directory record, the lookups, and the
// account records made from the fixture's account files.
#include <gtest/gtest.h>

#include "base/security/AccountSecurityIdentifiers.h"
#include "localsecurity/accounts/LocalMacAccounts.h"
#include "localsecurity/accounts/RecordLookups.h"
#include "localsecurity/accounts/RecordReaders.h"
#include "localsecurity/tests/LocalSecurityFixture.h"
#include "localsecurity/tests/StubAccounts.h"
#include "platform/directory/DirectorySettings.h"
#include "platform/directory/RecordingDirectory.h"
#include "platform/directory/linux/AccountFilesDirectory.h"
#include "testing/support/TestRoot.h"

using namespace zv;
using namespace zv::localsecurity;
namespace fs = std::filesystem;
using localsecurity_test::sidOf;

namespace {

// A user record built in memory with a single attribute, so the readers can be tested without a
// directory. Its name, "someone", is the one the expected log lines end with.
platform::DirectoryRecord recordWith(std::string_view attribute, std::vector<std::string> values) {
  platform::DirectoryRecord record{std::string(platform::kRecordTypeUsers), "someone", {}};
  record.attributes.emplace(attribute, std::move(values));
  return record;
}

// The fixture's accounts, read through the local node of their files.
class AccountRecordsTest : public localsecurity_test::AccountFilesTest {
 protected:
  std::optional<platform::DirectoryRecord> user(std::string_view name) {
    return RecordLookups::user(name);
  }
  // The machine identifier is dereferenced unchecked, so the fixture must make it readable before
  // this is called.
  AccountIdentifiers identifiers() const {
    return AccountIdentifiers(*AccountSecurityIdentifiers::machineIdentifier());
  }
};

}  // namespace

TEST(RecordReadersTest, IntegerValues) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;
  };
  // The whole text must be a number with at most one sign: a leading blank or a trailing letter
  // makes it invalid. 9223372036854775807 is the largest signed 64-bit value, so one more must
  // give no value rather than wrap around.
  const std::vector<Case> cases{
      {"501", 501},
      {"+7", 7},
      {"-2", -2},
      {"0", 0},
      {"", std::nullopt},
      {" 5", std::nullopt},
      {"5a", std::nullopt},
      {"+-5", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new capture for each case, so that a line logged for an earlier text cannot satisfy a
    // later one.
    testing_support::LogCapture log;
    const auto record = recordWith(platform::kAttributeUniqueID, {c.text});
    EXPECT_EQ(RecordReaders::integerValue(record, platform::kAttributeUniqueID), c.value);
    // Compared with !c.value, this checks both directions: an invalid text logs its line, and a
    // valid one does not.
    EXPECT_EQ(log->contains("Attribute dsAttrTypeStandard:UniqueID not a valid integer (" + c.text +
                            ") for record someone"),
              !c.value);
  }
  testing_support::LogCapture log;
  EXPECT_EQ(RecordReaders::integerValue(recordWith("other", {"1"}), platform::kAttributeUniqueID),
            std::nullopt);
  EXPECT_TRUE(log->lines().empty()) << "a missing attribute is no error";
}

TEST(RecordReadersTest, BuiltInIsANameThatBeginsWithBuiltin) {
  struct Case {
    std::vector<std::string> names;
    bool builtIn;
  };
  // One matching name in the list is enough, in whatever case it is written. "my-BUILTIN" contains
  // the word but does not begin with it, and a record without names is not built in.
  const std::vector<Case> cases{
      {{"sudo", "BUILTIN\\Administrators"}, true},
      {{"sudo", "builtin\\users"}, true},
      {{"BuiltIn"}, true},
      {{"my-BUILTIN"}, false},
      {{"admins"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    const auto record = recordWith(platform::kAttributeRecordName, c.names);
    EXPECT_EQ(RecordReaders::isBuiltIn(record), c.builtIn) << ::testing::PrintToString(c.names);
  }
}

TEST_F(AccountRecordsTest, PasswordFactsAndFlagsComeFromTheShadowFile) {
  // The change day in seconds, only when there is a day; flags by the expiry day only.
  const auto ada = user("ada");
  ASSERT_TRUE(ada);
  // The shadow file counts days since 1970, so day 19500 is 19500 * 86400 = 1684800000 seconds.
  EXPECT_EQ(RecordReaders::passwordLastSetTime(*ada),
            std::chrono::system_clock::time_point(std::chrono::days(19500)));
  // 513 and 515 differ only in the bit of value 2. It is expected for cara, whose account has
  // expired, and for dan, who has no shadow entry, but not for bob, whose password is merely
  // locked.
  EXPECT_EQ(RecordReaders::accountFlags(*ada), AccountFlags(513));
  EXPECT_EQ(RecordReaders::accountFlags(*user("bob")), AccountFlags(513)) << "locked, not disabled";
  log->clear();
  const auto cara = user("cara");
  EXPECT_EQ(RecordReaders::accountFlags(*cara), AccountFlags(515)) << "expired";
  EXPECT_EQ(RecordReaders::passwordLastSetTime(*cara), std::nullopt);
  EXPECT_TRUE(log->contains("passwordLastSetTime value missing for record cara"));
  EXPECT_FALSE(log->contains("authenticationAllowed()")) << "an expiry is no error to report";

  log->clear();
  const auto dan = user("dan");
  EXPECT_EQ(RecordReaders::accountFlags(*dan), AccountFlags(515));
  // Counted rather than just looked for: one call of accountFlags() must log the failure once.
  EXPECT_EQ(log->count("authenticationAllowed() for account dan returned error -14136: The user "
                       "'dan' has no entry in the shadow file."),
            1u);
  EXPECT_EQ(RecordReaders::passwordLastSetTime(*dan), std::nullopt);
  EXPECT_FALSE(log->contains("passwordLastSetTime value missing")) << "no policy data, no line";

  // Only the record name attribute is erased from this copy, which shows that the name in the log
  // line comes from the attribute and that its absence is tolerated.
  auto nameless = *dan;
  nameless.attributes.erase(std::string(platform::kAttributeRecordName));
  log->clear();
  RecordReaders::accountFlags(nameless);
  EXPECT_TRUE(log->contains("authenticationAllowed() for account <unknown> returned error"));

  // Policy data that is no property list, or no dictionary.
  auto broken = *ada;
  // Two bytes that do not parse at all; the array below does parse but has the wrong shape. Each
  // must give no value, with a log line of its own.
  broken.dataAttributes[std::string(platform::kAttributeAccountPolicyData)] = {{'x', 'y'}};
  EXPECT_EQ(RecordReaders::policyData(broken), std::nullopt);
  EXPECT_TRUE(log->contains("Error deserializing accountPolicyData: "));
  const auto array = platform::serializePropertyList(platform::PlistValue::Array{1},
                                                     platform::PlistFormat::Binary);
  broken.dataAttributes[std::string(platform::kAttributeAccountPolicyData)] = {
      std::vector<std::uint8_t>(array.begin(), array.end())};
  EXPECT_EQ(RecordReaders::policyData(broken), std::nullopt);
  EXPECT_TRUE(log->contains("accountPolicyData not in expected format for record ada"));
  // UniqueID is held as text, so asking for it as data gives no value and logs the type mismatch.
  EXPECT_EQ(RecordReaders::dataValue(*ada, platform::kAttributeUniqueID), std::nullopt);
  EXPECT_TRUE(log->contains("Attribute UniqueID for record ada not of type [Data]"));
}

TEST_F(AccountRecordsTest, LookupsFindOneRecordOrNoneAndLogOnlyFailures) {
  EXPECT_EQ(user("ada")->attributes.at(std::string(platform::kAttributeUniqueID)),
            std::vector<std::string>{"1000"})
      << "the first of two of a name";
  // The group is found by its BUILTIN alias, yet the record carries the name "sudo".
  EXPECT_EQ(RecordLookups::group("BUILTIN\\Administrators")->name, "sudo");
  EXPECT_EQ(
      RecordLookups::record(1001, platform::kRecordTypeUsers, platform::kAttributeUniqueID)->name,
      "bob");
  EXPECT_FALSE(user("nobody-here"));
  // The log is still empty after the lookups above as well, so neither a found nor a missing
  // record writes a line.
  EXPECT_TRUE(log->lines().empty()) << "a missing account is no error";

  auto unavailable = std::make_shared<platform::RecordingDirectory>();
  unavailable->setAvailable(false);
  // Replaces the directory for the lookups that follow, so the checks against the fixture's files
  // must come before it. The result is as empty as for a missing account; the log line is what
  // tells a failure apart.
  platform::setDirectoryServiceForTesting(unavailable);
  EXPECT_FALSE(RecordLookups::record("ada", platform::kRecordTypeUsers).has_value());
  EXPECT_FALSE(user("ada"));
  EXPECT_TRUE(log->contains("Error getting local user ada: "));
  EXPECT_FALSE(
      RecordLookups::record(50, platform::kRecordTypeGroups, platform::kAttributePrimaryGroupID));
  EXPECT_TRUE(log->contains("Error getting local group id 50: "));
}

TEST_F(AccountRecordsTest, RecordsOfUsersAndGroups) {
  const auto users = LocalMacUserAccount::allUsers(nullptr, "host", "Computer", identifiers());
  // The tests below pick accounts by position, so a change to the order or number of entries in
  // the fixture's files moves these indexes.
  ASSERT_EQ(users.size(), 8u);
  const auto& ada = *users[2];
  EXPECT_EQ(ada.accountName(), "ada");
  EXPECT_EQ(ada.hostName(), "host");
  EXPECT_EQ(ada.machineName(), "Computer");
  // Markup characters, a CDATA end and a control character come through unchanged: the record
  // holds the name raw, so whoever writes it into XML must escape it.
  EXPECT_EQ(ada.realName(), "<Ada & \"Lovelace\"]]>\x01");
  EXPECT_EQ(ada.securityId(), *AccountSecurityIdentifiers::forUserId(1000));
  // The relative id is the last number of the security identifier, not the user id: user id 1000
  // gives 3000 here.
  EXPECT_EQ(ada.relativeId(), 3000);
  EXPECT_EQ(ada.flags(), AccountFlags(513));
  EXPECT_EQ(users[4]->realName(), std::nullopt) << "an empty comment is no full name";
  // A user id that is no number: by name, which finds no usable id either.
  EXPECT_EQ(users[6]->securityId(), SecurityIdentifier::null());
  // The null identifier S-1-0-0 ends in 0, so an account whose identifier could not be found has
  // relative id 0.
  EXPECT_EQ(users[6]->relativeId(), 0);
  EXPECT_TRUE(
      log->contains("Error getting SID for user odd: Could not initialize "
                    "SecurityIdentifier: Could not get UUID for user odd"));

  const auto groups = LocalMacGroupAccount::allGroups(nullptr, "host", "Computer", identifiers());
  ASSERT_EQ(groups.size(), 5u);
  const auto& administrators = *groups[1];
  EXPECT_EQ(administrators.securityId(), SecurityIdentifier::administrators());
  EXPECT_TRUE(administrators.isBuiltIn());
  EXPECT_EQ(administrators.relativeId(), 544);
  // Members keep the order of the file and are not made unique: "ada" is listed twice.
  EXPECT_EQ(administrators.members(),
            (std::vector<std::string>{"ada", "bob", "ada", "staff", "ghost"}));
  EXPECT_EQ(groups[2]->securityId(), *AccountSecurityIdentifiers::forGroupId(1000));
  EXPECT_EQ(groups[4]->members(), std::vector<std::string>{});
  EXPECT_EQ(groups[4]->flags(), AccountFlags(1));
  EXPECT_EQ(groups[4]->lastPasswordChange(), std::nullopt);
  EXPECT_FALSE(groups[4]->isBuiltIn());

  auto unavailable = std::make_shared<platform::RecordingDirectory>();
  unavailable->setAvailable(false);
  platform::setDirectoryServiceForTesting(unavailable);
  // A directory that cannot be reached gives an empty list, so callers cannot tell it from a
  // machine without users by the result alone.
  EXPECT_TRUE(LocalMacUserAccount::allUsers(nullptr, "host", "Computer", identifiers()).empty());
}

TEST(LocalAccountTest, RelativeIdentifiers) {
  struct Case {
    std::string sid;
    std::int64_t relativeId;
  };
  // The last number of the identifier counts, however many come before it. 4294967294 does not fit
  // a signed 32-bit integer, hence the 64-bit type, and "S-1-5", which has no number after the
  // authority, gives the authority 5 itself.
  const std::vector<Case> cases{
      {"S-1-5-21-1-2-3-1001", 1001},
      {"S-1-5-21-1-2-3-4294967294", 4294967294},
      {"S-1-5-32-544", 544},
      {"S-1-5-18", 18},
      {"S-1-5", 5},
      {"S-1-0", 0},
  };
  for (const auto& c : cases) {
    const localsecurity_test::StubUser account({.securityId = sidOf(c.sid)});
    EXPECT_EQ(account.relativeId(), c.relativeId) << c.sid;
  }
}
