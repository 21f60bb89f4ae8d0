// The account manager over the fixture's account files: lookups, the machine identifier, and
// the global password policy from Linux's own settings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/config/identity/SystemConfig.h"
#include "base/security/AccountSecurityIdentifiers.h"
#include "localsecurity/LocalSecurityServices.h"
#include "localsecurity/accounts/PasswordPolicySettings.h"
#include "localsecurity/manager/MacLocalAccountManager.h"
#include "localsecurity/tests/FakeServiceAccount.h"
#include "localsecurity/tests/LocalSecurityFixture.h"
#include "platform/directory/DirectorySettings.h"
#include "platform/directory/RecordingDirectory.h"
#include "platform/directory/linux/AccountFileChanges.h"
#include "platform/directory/linux/AccountFilesDirectory.h"
#include "platform/log/LogSystem.h"
#include "platform/log/linux/StreamLogSink.h"
#include "testing/support/TestRoot.h"

using namespace zv;
using namespace zv::localsecurity;
namespace fs = std::filesystem;
namespace Settings = zv::localsecurity::PasswordPolicySettings;

namespace {

// Runs the manager over the account files that the base fixture lays out under the accounts
// folder. The tests change those files, or the machine facts behind the identifier, and then ask
// the manager again.
class LocalAccountManagerTest : public localsecurity_test::AccountFilesTest {
 protected:
  // Makes a fresh manager on each call, with the same folder given for lookups and for changes. A
  // failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
  // value, and the caller gets null; tests that go on to use the result guard it with ASSERT_TRUE.
  std::shared_ptr<MacLocalAccountManager> manager() {
    auto made = MacLocalAccountManager::make(
        *SystemConfig::make(), std::make_shared<localsecurity_test::FakeServiceAccount>(),
        std::make_shared<platform::AccountFileChanges>(accounts.path()), accounts.path());
    EXPECT_TRUE(made) << made.error().description;
    return made ? *made : nullptr;
  }
};

// Fills the policy by position, so the list must hold eight values in field order; nothing checks
// a shorter one. The test of policyOf shows some of the places: minimum length first, maximum
// password age in seconds third, history fifth, failed attempts sixth, reset time in seconds
// seventh.
GlobalPasswordPolicy policy(std::vector<std::int32_t> values) {
  return {values[0], values[1], values[2], values[3], values[4], values[5], values[6], values[7]};
}

}  // namespace

TEST_F(LocalAccountManagerTest, AccountsByNameIdAndRelativeIdentifier) {
  const auto accountManager = manager();
  ASSERT_TRUE(accountManager);
  const auto machine = *AccountSecurityIdentifiers::machineIdentifier();
  EXPECT_EQ(accountManager->systemSID(), machine);

  EXPECT_EQ(accountManager->localUserAccount("bob")->hostName(), "testhost");
  EXPECT_EQ(accountManager->localUserAccount("bob")->machineName(), "Test Machine");
  // The explicit 64-bit type picks the lookup by user id; 1001 is bob's id in the fixture.
  EXPECT_EQ(accountManager->localUserAccount(std::int64_t{1001})->accountName(), "bob");
  EXPECT_EQ(accountManager->localUserAccount("nobody-here"), nullptr);
  // An unknown name gives null and a log line, not an error value.
  EXPECT_TRUE(log->contains("No record found for username nobody-here"));

  // The machine identifier and a user's relative identifier name its user id again.
  const auto bob = accountManager->localUserAccount("bob");
  EXPECT_EQ(*machine.appending(static_cast<std::uint32_t>(bob->relativeId())), bob->securityId());
  EXPECT_EQ(accountManager->localUserAccountWithRelativeId(bob->relativeId())->accountName(),
            "bob");
  // A relative identifier of a group names no user: the users are scanned, and none matches.
  const auto staff = accountManager->localGroupAccount("staff");
  // Emptied so that the lines found below can only come from the lookup that follows.
  log->clear();
  EXPECT_EQ(accountManager->localUserAccountWithRelativeId(staff->relativeId()), nullptr);
  // The message carries the whole identifier although only its last part was passed in, so the
  // manager joins the relative identifier to the machine's before it searches.
  EXPECT_TRUE(log->contains("Could not get UID for UUID " + staff->securityId().stringValue()));
  EXPECT_TRUE(log->contains("Could not find local user with relativeId " +
                            std::to_string(staff->relativeId())));
  EXPECT_EQ(accountManager->localGroupAccountWithRelativeId(staff->relativeId())->accountName(),
            "staff");

  // The administrators group is the well-known identifier, and it reads back as its id.
  const auto administrators = accountManager->localGroupAccount("BUILTIN\\Administrators");
  ASSERT_TRUE(administrators);
  // The Windows name resolves to the Linux group that plays the role, and the account keeps its
  // Linux name.
  EXPECT_EQ(administrators->accountName(), "sudo");
  EXPECT_EQ(administrators->securityId().stringValue(), "S-1-5-32-544");
  // 544 is the last part of S-1-5-32-544, which does not begin with the machine identifier. The
  // lookup by relative identifier therefore has to know this group apart from those numbered under
  // the machine.
  EXPECT_EQ(accountManager->localGroupAccountWithRelativeId(544)->accountName(), "sudo");
  EXPECT_EQ(AccountSecurityIdentifiers::forGroupName("sudo"), SecurityIdentifier::administrators());
  EXPECT_EQ(AccountSecurityIdentifiers::forGroupId(27), SecurityIdentifier::administrators());
  // The way back: group id 27 gives the well-known identifier, and that identifier gives 27 again.
  EXPECT_EQ(AccountSecurityIdentifiers::groupId(SecurityIdentifier::administrators()), 27u);
  EXPECT_EQ(AccountSecurityIdentifiers::forGroupName("staff"),
            AccountSecurityIdentifiers::forGroupId(50));
  EXPECT_EQ(AccountSecurityIdentifiers::forGroupName("ghost").error().message,
            "Could not get UUID for group ghost (no such group)");
  // Another machine's account names no user of this one.
  log->clear();
  // The helper is bound to this machine's identifier; the one parsed next has 7-8-9 as its machine
  // part, so its last number, 3000, must not be read as a local user.
  const AccountIdentifiers identifiers(machine);
  const auto foreign = *SecurityIdentifier::parse("S-1-5-21-7-8-9-3000");
  EXPECT_EQ(identifiers.userId(foreign), std::nullopt);
  EXPECT_TRUE(log->contains("Could not get UUID for SID S-1-5-21-7-8-9-3000"));
}

TEST_F(LocalAccountManagerTest, ItCannotBeMadeWithoutTheDirectoryOrAMachineIdentifier) {
  // The machine identifier is derived from this value, and without it no account could be given an
  // identifier.
  facts->uuid.reset();
  EXPECT_FALSE(MacLocalAccountManager::make(
      *SystemConfig::make(), std::make_shared<localsecurity_test::FakeServiceAccount>(),
      std::make_shared<platform::AccountFileChanges>(accounts.path()), accounts.path()));
  auto unavailable = std::make_shared<platform::RecordingDirectory>();
  unavailable->setAvailable(false);
  EXPECT_FALSE(MacLocalAccountManager::make(
      *SystemConfig::make(), std::make_shared<localsecurity_test::FakeServiceAccount>(),
      std::make_shared<platform::AccountFileChanges>(accounts.path()), accounts.path(),
      *unavailable));
}

// The daemon's own registration: a manager that cannot be made ends the process.
TEST_F(LocalAccountManagerTest, ADaemonWhoseManagerCannotBeMadeCannotProceed) {
  // This style starts the test program again for the child instead of only forking, which matters
  // when threads may be running. The child repeats the test from its beginning, so the setup
  // before EXPECT_EXIT has to be repeatable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  facts->uuid.reset();
  DependencyContainer services;
  // Registering alone does not end the process; the manager is made when it is resolved, and that
  // happens only inside the child below.
  registerLocalSecurityServices(services);
  // EXPECT_EXIT matches its pattern against what the child writes to standard error, so the child
  // first adds a log sink on that descriptor. The exit code must be 1 as well, so a crash would
  // not pass.
  EXPECT_EXIT(
      {
        platform::LogSystem::addSink(std::make_shared<platform::StreamLogSink>(STDERR_FILENO));
        services.resolve<LocalAccountManager>(LocalSecurityServiceKey::localAccountManager);
      },
      ::testing::ExitedWithCode(1),
      "Unable to create LocalAccountManager \\(.+\\); cannot proceed");
}

TEST_F(LocalAccountManagerTest, TheGlobalPasswordPolicyFromLinuxSettings) {
  struct Case {
    std::string name;
    std::string loginDefs;  // none: no file
    // False removes the security and PAM settings; true leaves them as they are and does not bring
    // them back. Only the first case therefore sees the fixture's files, and it has to stay first.
    bool otherFiles;
    std::optional<GlobalPasswordPolicy> policy;
  };
  constexpr auto kNone = GlobalPasswordPolicy::kNoLimit;
  // Ages are given in days and come out as 32-bit seconds: 24855 * 86400 = 2147472000 still fits
  // below 2147483647, while 30000 * 86400 = 2592000000 does not and becomes no limit. A negative
  // or commented value also means no limit, but a missing login.defs means no policy at all.
  const std::vector<Case> cases{
      {"the fixture", "PASS_MAX_DAYS 90\n", true, policy({12, 0, 90 * 86400, kNone, 5, 4, 900, 0})},
      {"Debian's defaults", "PASS_MAX_DAYS\t99999\n", false,
       policy({0, 0, kNone, kNone, 0, kNone, 0, 0})},
      {"never expires, commented", "#PASS_MAX_DAYS 30\n", false,
       policy({0, 0, kNone, kNone, 0, kNone, 0, 0})},
      {"negative", "PASS_MAX_DAYS -1\n", false, policy({0, 0, kNone, kNone, 0, kNone, 0, 0})},
      {"30000 days saturates", "PASS_MAX_DAYS 30000\n", false,
       policy({0, 0, kNone, kNone, 0, kNone, 0, 0})},
      {"24855 days still fit", "PASS_MAX_DAYS 24855\n", false,
       policy({0, 0, 24855 * 86400, kNone, 0, kNone, 0, 0})},
      {"the last line holds", "PASS_MAX_DAYS 1\nPASS_MAX_DAYS 2\n", false,
       policy({0, 0, 2 * 86400, kNone, 0, kNone, 0, 0})},
      {"no login.defs", "", true, std::nullopt},
  };
  // One manager serves all cases, so each expectation also shows that the settings are read anew
  // on every call.
  const auto accountManager = manager();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed first so that a case with an empty text leaves no file behind, rather than the one
    // of the case before.
    fs::remove(accounts / "etc/login.defs");
    if (!c.loginDefs.empty()) testing_support::writeFile(accounts / "etc/login.defs", c.loginDefs);
    if (!c.otherFiles) {
      fs::remove_all(accounts / "etc/security");
      fs::remove_all(accounts / "etc/pam.d");
    }
    EXPECT_EQ(accountManager->globalPasswordPolicy(), c.policy);
  }
  // A FIFO where a settings file is expected is passed over at once.
  testing_support::writeFile(accounts / "etc/login.defs", "PASS_MAX_DAYS 7\n");
  // The cases above removed this folder, so it is made again for the FIFO.
  fs::create_directories(accounts / "etc/security");
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here; a reader
  // that opened it plainly would hang the test.
  ASSERT_EQ(::mkfifo((accounts / "etc/security/faillock.conf").c_str(), 0600), 0);
  EXPECT_EQ(accountManager->globalPasswordPolicy(),
            policy({0, 0, 7 * 86400, kNone, 0, kNone, 0, 0}));
}

TEST(PasswordPolicySettingsTest, EachFilesReader) {
  // The commented line is skipped and the spaces around the setting are dropped, so the answer is
  // 5 and not 3.
  EXPECT_EQ(Settings::keyValueSetting("# deny = 3\n  deny=5 \nunlock_time = never\n", "deny"), "5");
  // A key without an equals sign has no value, even when it stands alone on its line.
  EXPECT_EQ(Settings::keyValueSetting("silent\nminlen\n", "minlen"), std::nullopt);
  // The key must match as a whole word, which passes over PASS_MAX_DAYS_X, and the value ends at
  // the next blank, which drops the trailing remark.
  EXPECT_EQ(Settings::loginDefsValue("PASS_MAX_DAYS_X 5\n  PASS_MAX_DAYS   30  # a month\n",
                                     "PASS_MAX_DAYS"),
            "30");
  struct Case {
    std::string text;
    std::optional<std::string> remember;
  };
  // The module is found by its file name even behind a folder, and after a bracketed control that
  // itself contains a blank. In the last case rememberx is a different argument, and remember= is
  // present with an empty value, which differs from being absent.
  const std::vector<Case> cases{
      {"password requisite pam_pwhistory.so remember=5 use_authtok\n", "5"},
      {"password [success=1 default=ignore] /lib/security/pam_pwhistory.so enforce_for_root "
       "remember=24\n",
       "24"},
      {"#password requisite pam_pwhistory.so remember=5\n", std::nullopt},
      {"password requisite pam_pwhistory.so\n", std::nullopt},
      {"password requisite pam_unix.so remember=5\n", std::nullopt},
      {"password requisite pam_pwhistory.so rememberx=5 remember=\n", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Settings::pamModuleArgument(c.text, "pam_pwhistory.so", "remember"), c.remember)
        << c.text;

  // Values that are no 32-bit number are absent; products saturate.
  const auto policy = Settings::policyOf({{"minChars", "+8"},
                                          {"maxMinutesUntilChangePassword", "35791395"},
                                          {"usingHistory", "twelve"},
                                          {"maxFailedLoginAttempts", "2147483648"},
                                          {"minutesUntilFailedLoginReset", "-2"}});
  // A leading plus is accepted. 35791395 minutes * 60 = 2147483700 is 53 too many for 32 bits and
  // becomes no limit; 2147483648 is one too many as it stands, so it counts as absent. A negative
  // number is kept: -2 * 60 = -120.
  EXPECT_EQ(policy, (GlobalPasswordPolicy{8, 0, GlobalPasswordPolicy::kNoLimit,
                                          GlobalPasswordPolicy::kNoLimit, 0,
                                          GlobalPasswordPolicy::kNoLimit, -120, 0}));
}

// Changes in an administrator's name check the administrator first: a refused administrator
// changes nothing, and the service account's password is used only while it is valid.
TEST_F(LocalAccountManagerTest, AdministratorsAreCheckedBeforeAnyChange) {
  // Kept by the test, because its password and validity are changed after the manager has been
  // made with it; the manager() helper would hide it.
  const auto serviceAccount = std::make_shared<localsecurity_test::FakeServiceAccount>();
  auto made = MacLocalAccountManager::make(
      *SystemConfig::make(), serviceAccount,
      std::make_shared<platform::AccountFileChanges>(accounts.path()), accounts.path());
  ASSERT_TRUE(made);
  auto& manager = **made;
  // Both files are kept as text and compared at the end, so one check covers every refused change
  // in between.
  const auto shadow = testing_support::readFile(accounts / "etc/shadow");
  const auto passwd = testing_support::readFile(accounts / "etc/passwd");

  // The last two arguments name the administrator and that administrator's password, which is the
  // wrong part here.
  const auto refused = manager.setPassword("N3w-password", "bob", "ada", "not ada's password");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, AccountChangeError::Code::couldNotSetPassword);
  EXPECT_EQ(refused.error().description(),
            "The password for the user \"bob\" could not be set because the administrator's "
            "credentials were not accepted.");
  const auto notCreated = manager.makeServiceAccount(*serviceAccount, "ada", "wrong");
  ASSERT_FALSE(notCreated);
  EXPECT_EQ(notCreated.error().description(), "The user \"_dravik\" could not be created.");
  EXPECT_FALSE(manager.removeLocalUser("bob", "ada", "wrong"));

  // A stored password of a service account that is not valid is not used; a valid one whose
  // credentials are refused fails the change.
  serviceAccount->storedPassword = "stored";
  testing_support::LogCapture log;
  // Valid and with a stored password, the account is now used for changes that name no
  // administrator; since its credentials are refused, both changes below fail.
  serviceAccount->setValid(true);
  EXPECT_FALSE(manager.setPassword("N3w-password", "bob"));
  EXPECT_TRUE(log->contains("Setting password using service account."));
  EXPECT_FALSE(manager.setLocalUser("bob", std::string(platform::kAttributeRealName), "Robert"));

  EXPECT_FALSE(manager.supportsSecureToken());
  EXPECT_FALSE(manager.isSecureTokenEnabled(*manager.localUserAccount("bob")));
  EXPECT_EQ(testing_support::readFile(accounts / "etc/shadow"), shadow);
  EXPECT_EQ(testing_support::readFile(accounts / "etc/passwd"), passwd);
  for (const auto* secret : {"N3w-password", "not ada's password", "stored"})
    EXPECT_FALSE(log->contains(secret)) << secret;
}

TEST_F(LocalAccountManagerTest, MembershipChangesAndGroupsNeedTheirAccounts) {
  const auto accountManager = manager();
  ASSERT_TRUE(accountManager);
  struct Case {
    std::string user, group;
    AccountChangeError::Code code;
  };
  // The group is checked before the user: with both missing the error names the group, and only a
  // group that exists lets the missing user show. A name that looks like a command option is
  // treated like any other unknown user.
  const std::vector<Case> cases{
      {"nosuchuser", "nosuchgroup", AccountChangeError::Code::noSuchGroup},
      {"nosuchuser", "admin", AccountChangeError::Code::noSuchUser},
      {"-rf", "staff", AccountChangeError::Code::noSuchUser}};
  for (const auto& c : cases) {
    const auto added = accountManager->addLocalUser(c.user, c.group);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().code, c.code) << c.user << " " << c.group;
  }
  const auto exists = accountManager->createLocalGroup("staff");
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().description(), "The group \"staff\" already exists.");
}
