/*
 * Checks how an account's security identifier is turned into a user name and a domain. The fixture
 * replaces the machine's facts and its account directory with fakes, so the answers don't depend
 * on the computer running the tests. Identifiers are derived from the fake machine's own
 * identifier, and only one that belongs to this machine and to a known user gets a name and the
 * machine's domain.
 */
#include <gtest/gtest.h>

#include "base/security/AccountSecurityIdentifiers.h"
#include "base/security/SecurityIdentifierDetails.h"
#include "platform/directory/linux/AccountFilesDirectory.h"
#include "testing/support/FakeMachineFacts.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestRoot.h"

using zv::AccountSecurityIdentifiers;
using zv::SecurityIdentifier;
using zv::SecurityIdentifierDetails;

namespace {

class SecurityIdentifierDetailsTest : public ::testing::Test {
 protected:
  // The directory service is global to the process, so it is installed for each test and removed
  // in TearDown, while the temporary folder it reads still exists.
  void SetUp() override {
    testing_support::writeFile(accounts_ / "etc/passwd",
                               "root:x:0:0:root:/root:/bin/sh\nada:x:501:20::/home/ada:/bin/sh\n");
    platform::setDirectoryServiceForTesting(
        std::make_shared<platform::AccountFilesDirectory>(accounts_.path()));
    machine_ = *AccountSecurityIdentifiers::machineIdentifier();
  }
  void TearDown() override { platform::setDirectoryServiceForTesting(nullptr); }

  testing_support::ScopedMachineFacts facts_;
  testing_support::TempDir accounts_;
  testing_support::LogCapture log_;
  const platform::Logger logger_{"com.velmora.zv.test", "sid"};
  // A placeholder until SetUp computes the real identifier from the fake facts.
  SecurityIdentifier machine_ = SecurityIdentifier::null();
};

}  // namespace

TEST_F(SecurityIdentifierDetailsTest, LocalAccountsAndOthers) {
  EXPECT_EQ(SecurityIdentifierDetails::machineId(), machine_.stringValue());

  // User id 501 is ada's in the passwd file written by SetUp.
  const SecurityIdentifierDetails ada{*AccountSecurityIdentifiers::user(machine_, 501), logger_};
  EXPECT_EQ(ada.username(), "ada");
  EXPECT_EQ(ada.domain(), "Test Machine");

  // A group, an unknown local user and another machine's account: no user name, so no domain.
  // (Identifiers that only share the machine's text prefix are the rule's own tests.)
  const SecurityIdentifierDetails group{*AccountSecurityIdentifiers::group(machine_, 20), logger_};
  const SecurityIdentifierDetails stranger{*AccountSecurityIdentifiers::user(machine_, 777),
                                           logger_};
  // Uses ada's own user id under another machine's UUID, which shows that the number alone isn't
  // enough to match a local account.
  const SecurityIdentifierDetails foreign{
      *AccountSecurityIdentifiers::user(
          *AccountSecurityIdentifiers::machineIdentifier("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"),
          501),
      logger_};
  for (const auto* other : {&group, &stranger, &foreign}) {
    EXPECT_EQ(other->username(), std::nullopt) << other->sidString();
    EXPECT_EQ(other->domain(), "Unknown") << other->sidString();
  }
  // The two messages mark different stopping points: a group never yields a user id, while 777
  // yields one for which the passwd file has no entry.
  EXPECT_TRUE(log_->contains("Could not get UID for SID " + group.sidString()));
  EXPECT_TRUE(log_->contains("Could not get username for UID 777"));
}

TEST_F(SecurityIdentifierDetailsTest, WithoutAPlatformUuidNothingIsKnown) {
  const SecurityIdentifierDetails ada{*AccountSecurityIdentifiers::user(machine_, 501), logger_};
  // The UUID goes away after the object was built, yet the name is gone as well. The machine is
  // therefore consulted when a name is asked for, and not only in the constructor.
  facts_->uuid.reset();
  EXPECT_EQ(SecurityIdentifierDetails::machineId(), std::nullopt);
  EXPECT_EQ(ada.username(), std::nullopt);
  EXPECT_EQ(ada.domain(), "Unknown");
}
