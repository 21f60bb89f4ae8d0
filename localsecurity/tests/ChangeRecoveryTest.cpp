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
#include "testing/support/TestRoot.h"

using namespace zv;
using namespace zv::localsecurity;
namespace fs = std::filesystem;

namespace {

constexpr const char* kOld = "$6$old$previous";
constexpr const char* kNew = "$6$new$changed";
constexpr const char* kOther = "$6$other$someone";

class ChangeRecoveryTest : public localsecurity_test::LocalSecurityTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "putting a password back with chpasswd needs root";
    LocalSecurityTest::SetUp();
  }

  void setStored(const std::string& hash) const {
    const auto file = accounts() / "etc/shadow";
    // "$" in a hash would be a group reference in a replacement text.
    const auto escaped = std::regex_replace(hash, std::regex("\\$"), "$$$$");
    testing_support::writeFile(
        file, std::regex_replace(testing_support::readFile(file), std::regex("(^|\n)ada:[^:\n]*:"),
                                 "$1ada:" + escaped + ":"));
  }
  std::string stored() const {
    std::smatch line;
    const auto shadow = testing_support::readFile(accounts() / "etc/shadow");
    return std::regex_search(shadow, line, std::regex("(^|\n)ada:([^:\n]*):")) ? line[2].str() : "";
  }
  PendingReport report(std::optional<std::string> newHash) const {
    return {Uuid::random(),
            *Uuid::parse(kPolicyId),
            DataLoadingType::localSecurity(),
            {},
            {{"ada", "ENCRYPTED-FOR-THE-SERVER", std::nullopt, kOld, std::move(newHash)}}};
  }
  fs::path spooled(const Uuid& eventId) const {
    return readyFolder() / (eventId.uuidString() + ".evt.xml");
  }
};

TEST_F(ChangeRecoveryTest, EachRecordedPasswordChangeIsReportedOrUndoneOnce) {
  struct Case {
    std::string name;
    std::string storedNow;
    std::optional<std::string> newHash;
    bool spoolWritable;
    bool reported;  // an event with the recorded id carries the password
    std::string storedAfter;
    std::string line;
  };
  const std::vector<Case> cases{
      {"never made", kOld, kNew, true, false, kOld, "was not made before the restart"},
      {"made", kNew, kNew, true, true, kNew, "was reported after a restart, as event "},
      {"made, not yet noted", kNew, std::nullopt, true, true, kNew, "was reported after a restart"},
      {"changed again since", kOther, kNew, true, false, kOther, "was changed again since"},
      {"made, spool unwritable", kNew, kNew, false, false, kOld,
       "was not reported; its old password was put back."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log;
    fs::remove_all(agentPath("Transfer"));
    if (!c.spoolWritable) testing_support::writeFile(readyFolder(), "a file where the spool goes");
    setStored(c.storedNow);
    const auto recorded = report(c.newHash);
    ASSERT_TRUE(journal_->write(recorded));

    recoverUnreportedChanges(services());
    EXPECT_TRUE(journal_->pendingReports().empty());
    EXPECT_EQ(stored(), c.storedAfter);
    EXPECT_TRUE(log->contains(c.line)) << c.line;
    if (!c.spoolWritable) continue;
    ASSERT_EQ(fs::exists(spooled(recorded.eventId)), c.reported);
    if (c.reported) {
      EXPECT_NE(testing_support::readFile(spooled(recorded.eventId))
                    .find("c2=\"ENCRYPTED-FOR-THE-SERVER\""),
                std::string::npos);
    }
  }
}

TEST_F(ChangeRecoveryTest, AnEventStillInTheSpoolIsNotSentAgain) {
  setStored(kNew);
  auto recorded = report(kNew);
  recorded.accounts.push_back({PendingReport::AccountKind::group, "staff"});
  ASSERT_TRUE(journal_->write(recorded));
  fs::create_directories(readyFolder());
  testing_support::writeFile(spooled(recorded.eventId), "the event as it was spooled");
  recoverUnreportedChanges(services());
  EXPECT_EQ(testing_support::readFile(spooled(recorded.eventId)), "the event as it was spooled");
  EXPECT_EQ(spooledEvents().size(), 1u);
  EXPECT_TRUE(journal_->pendingReports().empty());
  EXPECT_EQ(stored(), kNew);

  // Without it, the accounts a report names are reported as they are now.
  fs::remove(spooled(recorded.eventId));
  auto accountsOnly = report(std::nullopt);
  accountsOnly.passwords.clear();
  accountsOnly.accounts = {{PendingReport::AccountKind::user, "bob"},
                           {PendingReport::AccountKind::group, "staff"}};
  ASSERT_TRUE(journal_->write(accountsOnly));
  recoverUnreportedChanges(services());
  const auto event = testing_support::readFile(spooled(accountsOnly.eventId));
  for (const auto* name : {"\\bob</name>", "\\staff</name>", "\\cara</name>"})
    EXPECT_NE(event.find(name), std::string::npos) << name;
  EXPECT_TRUE(journal_->pendingReports().empty());
}

TEST_F(ChangeRecoveryTest, ARecordThatIsNoRecordIsMovedAsideAndTheOthersStillSettled) {
  setStored(kNew);
  const auto recorded = report(kNew);
  ASSERT_TRUE(journal_->write(recorded));
  const auto garbage = journalFolder() / (Uuid::random().uuidString() + ".report.json");
  testing_support::writeFile(garbage, "{\"eventId\": 12");
  testing_support::LogCapture log;
  recoverUnreportedChanges(services());
  EXPECT_TRUE(fs::exists(spooled(recorded.eventId)));
  EXPECT_FALSE(fs::exists(garbage));
  EXPECT_TRUE(fs::exists(garbage.string() + ".unreadable"));
  EXPECT_TRUE(log->contains("is unreadable"));
  EXPECT_TRUE(journal_->pendingReports().empty());
}

}  // namespace
