// The start-time settling of recorded account changes, over fixture account files changed with
// the shadow tools: each state a recorded password change can be found in, and a record that is
// no record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "base/config/names/DataLoadingType.h"
#include "localsecurity/recovery/ChangeRecovery.h"
#include "localsecurity/tests/LocalSecurityFixture.h"
#include "testing/support/AccountFixtures.h"
#include "testing/support/TestRoot.h"

using namespace zv;
using namespace zv::localsecurity;
namespace fs = std::filesystem;

namespace {

// Stored passwords as the account files hold them: real hashes, so that the files take them
// back.
const std::string kOld = testing_support::yescryptHash("previous");
// Hashed from "changed", the same clear text the service account test records as its new password;
// the two must stay equal or the account would refuse it.
const std::string kNew = testing_support::yescryptHash("changed");
const std::string kOther = testing_support::yescryptHash("someone");

class ChangeRecoveryTest : public localsecurity_test::LocalSecurityTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so without root neither the base fixture's setup nor the test
    // body runs.
    if (::geteuid() != 0) GTEST_SKIP() << "putting a password back with chpasswd needs root";
    LocalSecurityTest::SetUp();
  }

  // Writes the field straight into the file, so that a case can start from whatever stored
  // password it names.
  void setStored(const std::string& hash) const {
    // In a replacement text "$$" stands for one "$", so the four below put two in place of each:
    // "$y$" becomes "$$y$$", which the second replacement turns back into "$y$".
    const auto file = accounts() / "etc/shadow";
    // "$" in a hash would be a group reference in a replacement text.
    const auto escaped = std::regex_replace(hash, std::regex("\\$"), "$$$$");
    // The pattern is tied to the start of a line, so a name that merely ends in "ada" is left
    // alone, and $1 puts back the newline that was matched.
    testing_support::writeFile(
        file, std::regex_replace(testing_support::readFile(file), std::regex("(^|\n)ada:[^:\n]*:"),
                                 "$1ada:" + escaped + ":"));
  }
  std::string stored() const {
    // The match refers into the searched text, so the file's content needs a variable that lives
    // until the field has been copied out. An account without a line gives the same empty text as
    // an empty field.
    std::smatch line;
    const auto shadow = testing_support::readFile(accounts() / "etc/shadow");
    return std::regex_search(shadow, line, std::regex("(^|\n)ada:([^:\n]*):")) ? line[2].str() : "";
  }
  // Without a new hash the report stands for a change recorded before the resulting hash was
  // noted. Each call draws a new event id, so reports do not share a spool file.
  PendingReport report(std::optional<std::string> newHash, std::string previous = kOld) const {
    return {Uuid::random(),
            *Uuid::parse(kPolicyId),
            DataLoadingType::localSecurity(),
            {},
            {{"ada", "ENCRYPTED-FOR-THE-SERVER", std::nullopt, std::move(previous),
              std::move(newHash)}}};
  }
  fs::path spooled(const Uuid& eventId) const {
    return readyFolder() / (eventId.uuidString() + ".evt.xml");
  }
};

TEST_F(ChangeRecoveryTest, EachRecordedPasswordChangeIsReportedOrUndoneOnce) {
  struct Case {
    std::string name;
    std::string previous;  // the old password the record holds
    std::string storedNow;
    std::optional<std::string> newHash;
    bool spoolWritable;
    bool reported;  // an event with the recorded id carries the password
    bool kept;      // the record stays for a later start
    std::string storedAfter;
    std::string line;
  };
  const std::string damaged =
      "is kept: its recorded old password is damaged and the account does not hold the new one.";
  // The outcome follows from comparing storedNow with the two recorded hashes. In "made, not yet
  // noted" there is no new hash, so kNew counts as the change because it differs from kOld. In
  // "changed again since" kOther equals neither kOld nor kNew, so it stands and no event is made.
  const std::vector<Case> cases{
      {"never made", kOld, kOld, kNew, true, false, false, kOld, "was not made before the restart"},
      {"made", kOld, kNew, kNew, true, true, false, kNew,
       "was reported after a restart, as event "},
      {"made, not yet noted", kOld, kNew, std::nullopt, true, true, false, kNew,
       "was reported after a restart"},
      {"changed again since", kOld, kOther, kNew, true, false, false, kOther,
       "was changed again since"},
      {"made, spool unwritable", kOld, kNew, kNew, false, false, false, kOld,
       "was not reported; its old password was put back."},
      // A damaged record is judged by the new password it names alone, and its old one is never
      // put back: an empty one would open the account without a password.
      {"damaged, new one there", "", kNew, kNew, true, true, false, kNew,
       "was reported after a restart, as event "},
      {"damaged, never made", "not a hash", kOld, std::nullopt, true, false, true, kOld, damaged},
      {"damaged, another there", "garbage", kOther, kNew, true, false, true, kOther, damaged},
      {"damaged, spool unwritable", "", kNew, kNew, false, false, true, kNew,
       "could not be put back: the recorded one is no stored password the account files take."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log;
    // Spool and journal are emptied for each case, so the counts below concern this case's record
    // alone.
    fs::remove_all(agentPath("Transfer"));
    fs::remove_all(journalFolder());
    // A plain file in place of the folder stops the event from being written even for root, whom
    // permission bits would not hold back.
    if (!c.spoolWritable) testing_support::writeFile(readyFolder(), "a file where the spool goes");
    setStored(c.storedNow);
    const auto recorded = report(c.newHash, c.previous);
    ASSERT_TRUE(journal_->write(recorded));

    recoverUnreportedChanges(services());
    EXPECT_EQ(journal_->pendingReports().size(), c.kept ? 1u : 0u);
    EXPECT_EQ(stored(), c.storedAfter);
    EXPECT_TRUE(log->contains(c.line)) << c.line;
    // The ready folder is a plain file in these cases, so there is no event to look for.
    if (!c.spoolWritable) continue;
    ASSERT_EQ(fs::exists(spooled(recorded.eventId)), c.reported);
    if (c.reported) {
      EXPECT_NE(testing_support::readFile(spooled(recorded.eventId))
                    .find("c2=\"ENCRYPTED-FOR-THE-SERVER\""),
                std::string::npos);
    }
  }
}

// The service account's recorded change never makes an event: the core daemon is given the
// password the account takes, or the old password is put back.
TEST_F(ChangeRecoveryTest, TheServiceAccountsChangeIsStoredWithTheCoreDaemonOrUndone) {
  struct Case {
    std::string name;
    std::string previous;
    bool accountMade;
    std::string storedNow;
    bool coreTakesIt;
    bool storedWithCore;
    bool kept;
    std::string storedAfter;
    std::string line;
  };
  const std::string newPassword = "changed";
  // Two cases start from kOther with an intact record and differ in accountMade. With false the
  // password is someone's later change and stands; with true it can only be judged as the one the
  // account was made with, so "!" is put back and the account is locked.
  const std::vector<Case> cases{
      {"made", kOld, false, kNew, true, true, false, kNew,
       "The new password of the service account ada is stored with the core daemon."},
      {"made, the core daemon refuses", kOld, false, kNew, false, false, false, kOld,
       "was not stored with the core daemon; its old password was put back."},
      {"never made", kOld, false, kOld, true, false, false, kOld,
       "was not made; its old password stands."},
      {"changed again since", kOld, false, kOther, true, false, false, kOther,
       "is dropped: its password was changed again since."},
      {"made with a password nobody keeps", "!", true, kOther, true, false, false, "!",
       "is the one it was made with, which nobody keeps; its old password was put back."},
      {"damaged, the new one not there", "", false, kOther, true, false, true, kOther,
       "is kept: its recorded old password is damaged and the account does not take the new one."},
      {"damaged, the core daemon refuses", "", false, kNew, false, false, true, kNew,
       "could not be put back: the recorded one is no stored password the account files take"},
      {"damaged, made", "not a hash", false, kNew, true, true, false, kNew,
       "is stored with the core daemon."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log;
    fs::remove_all(agentPath("Transfer"));
    fs::remove_all(journalFolder());
    // The fake outlives a case, so a password stored in an earlier one would otherwise be taken
    // for this one's result.
    serviceAccount_->storedPassword.reset();
    serviceAccount_->storeAccepted = c.coreTakesIt;
    setStored(c.storedNow);
    // "HASH" matches no stored password, and need not: the change is judged by trying the clear
    // password, which the fake reads back from the last field.
    ASSERT_TRUE(journal_->writeServiceAccountPassword(
        {"ada", c.previous, c.accountMade, "HASH", newPassword}));

    recoverUnreportedChanges(services());
    EXPECT_EQ(journal_->pendingServiceAccountPassword().has_value(), c.kept);
    EXPECT_EQ(stored(), c.storedAfter);
    EXPECT_EQ(serviceAccount_->storedPassword.has_value(), c.storedWithCore);
    EXPECT_TRUE(log->contains(c.line)) << c.line;
    EXPECT_TRUE(spooledEvents().empty());
  }
}

// The event is found wherever the uploader has taken it since: waiting, being posted, received,
// or waiting to be posted again.
TEST_F(ChangeRecoveryTest, AnEventAnywhereInTheSpoolIsNotSentAgain) {
  setStored(kNew);
  for (const auto* folder : {"Ready", "InProgress", "Completed", "Errored"}) {
    SCOPED_TRACE(folder);
    auto recorded = report(kNew);
    // The report names a group besides the password, so there would be content for a new event if
    // the existing one were overlooked.
    recorded.accounts.push_back({PendingReport::AccountKind::group, "staff"});
    ASSERT_TRUE(journal_->write(recorded));
    const auto file = agentPath("Transfer") / folder / (recorded.eventId.uuidString() + ".evt.xml");
    // The text is compared after the recovery, which shows that the event was not written over.
    testing_support::writeFile(file, "the event as it was spooled");
    recoverUnreportedChanges(services());
    EXPECT_EQ(testing_support::readFile(file), "the event as it was spooled");
    // One event is expected for "Ready", the file placed there by the test, and none for the other
    // folders, so nothing new was spooled. The std::string makes this a comparison of text rather
    // than of pointers.
    EXPECT_EQ(spooledEvents().size(), folder == std::string("Ready") ? 1u : 0u);
    EXPECT_TRUE(journal_->pendingReports().empty());
    // The old password is not put back either: an event found in the spool counts as a reported
    // change.
    EXPECT_EQ(stored(), kNew);
    fs::remove_all(agentPath("Transfer"));
  }

  // Without it, the accounts a report names are reported as they are now.
  auto accountsOnly = report(std::nullopt);
  accountsOnly.passwords.clear();
  accountsOnly.accounts = {{PendingReport::AccountKind::user, "bob"},
                           {PendingReport::AccountKind::group, "staff"}};
  ASSERT_TRUE(journal_->write(accountsOnly));
  recoverUnreportedChanges(services());
  const auto event = testing_support::readFile(spooled(accountsOnly.eventId));
  // cara is expected although the report names just bob and staff, so the event is not limited to
  // the recorded names.
  for (const auto* name : {"\\bob</name>", "\\staff</name>", "\\cara</name>"})
    EXPECT_NE(event.find(name), std::string::npos) << name;
  EXPECT_TRUE(journal_->pendingReports().empty());
}

TEST_F(ChangeRecoveryTest, ARecordThatIsNoRecordIsMovedAsideAndTheOthersStillSettled) {
  setStored(kNew);
  const auto recorded = report(kNew);
  ASSERT_TRUE(journal_->write(recorded));
  // Named like a real report, so that the journal picks it up, but its JSON breaks off in the
  // middle.
  const auto garbage = journalFolder() / (Uuid::random().uuidString() + ".report.json");
  testing_support::writeFile(garbage, "{\"eventId\": 12");
  testing_support::LogCapture log;
  recoverUnreportedChanges(services());
  EXPECT_TRUE(fs::exists(spooled(recorded.eventId)));
  EXPECT_FALSE(fs::exists(garbage));
  // The added suffix means the name no longer ends in ".report.json", while the content is kept
  // for a look.
  EXPECT_TRUE(fs::exists(garbage.string() + ".unreadable"));
  EXPECT_TRUE(log->contains("is unreadable"));
  EXPECT_TRUE(journal_->pendingReports().empty());
}

}  // namespace
