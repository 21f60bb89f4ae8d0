// The records of what qeld sent the user application, and qeld's own check of offline
// response codes against them.
#include <gtest/gtest.h>

#include "enforcement/execution/approvals/QELSentEvents.h"

namespace qel {
namespace {

using Verification = QELSentEvents::Verification;

// Path and approval type are the same for each event made here, so two of them differ only in
// their index and the fallback flag. A test on matching by path and type has to change one of
// these itself.
QELStoredEvent approvalEvent(bool offlineFallback = true) {
  QELStoredEvent event;
  event.approvalTypeId = "7F3C8E20-1D2B-4A5C-9E8F-0A1B2C3D4E5F";
  event.offlineApprovalFallbackAllowed = offlineFallback;
  event.filePath = "/opt/apps/tool";
  return event;
}

class QELSentEventsTest : public ::testing::Test {
 protected:
  // Needs an event that has its index; a copy of a recorded event serves as well, since it keeps
  // the same one.
  Verification verify(const QELStoredEvent& event, const std::string& challenge,
                      const std::string& code) {
    return sent.verifyOfflineCode(*event.idx, challenge, code);
  }
  QELSentEvents sent{
      [](const std::string& challenge) { return std::optional<std::string>("RESP-" + challenge); }};
};

TEST_F(QELSentEventsTest, FourWrongCodesStillLetTheRightOneThroughAndTheFifthLocksForGood) {
  const auto patient = approvalEvent();
  const auto guesser = approvalEvent();
  sent.record(patient);
  sent.record(guesser);
  // The two events fail in turn to show that failures count per event. With one shared count the
  // lock would come before the loop ends.
  for (int attempt = 1; attempt <= QELSentEvents::kAllowedFailures; ++attempt) {
    const auto wrong = verify(patient, "RQ0001", "RESP-RQ9999");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.message, std::string(QELSentEvents::kInvalidCode));
    EXPECT_EQ(verify(guesser, "RQ0002", "RESP-RQ9999").status, 1);
  }
  EXPECT_EQ(verify(patient, "RQ0001", "resp-rq0001").status, 2) << "any letter case";
  // One failure beyond the allowance locks this event, although the other has just been verified.
  const auto locked = verify(guesser, "RQ0002", "RESP-RQ9999");
  EXPECT_EQ(locked.status, -1);
  EXPECT_EQ(locked.message, std::string(QELSentEvents::kTooManyAttempts));
  EXPECT_EQ(verify(guesser, "RQ0002", "RESP-RQ0002").status, -1) << "the right code too";
}

TEST_F(QELSentEventsTest, AVerificationIsRefusedWithoutARecordThatAllowsItOrForAUsedChallenge) {
  const auto offline = approvalEvent();
  const auto online = approvalEvent(/*offlineFallback=*/false);
  // Allows the offline fallback but names no approval type, so the flag alone must not be enough.
  QELStoredEvent warning;
  warning.offlineApprovalFallbackAllowed = true;
  const QELStoredEvent neverSent;
  for (const auto& event : {offline, online, warning}) sent.record(event);
  ASSERT_EQ(verify(offline, "RQ0001", "RESP-RQ0001").status, 2);
  // Another event recorded in between must not make the used challenge acceptable again.
  sent.record(approvalEvent());
  struct Case {
    const char* name;
    QELStoredEvent event;
    std::string challenge;
    std::string_view message;
  };
  for (const auto& [name, event, challenge, message] :
       {Case{"never sent", neverSent, "RQ0002", QELSentEvents::kNoApproval},
        Case{"no offline fallback", online, "RQ0002", QELSentEvents::kNoFallback},
        Case{"no approval asked", warning, "RQ0002", QELSentEvents::kNoFallback},
        Case{"a challenge used before", offline, "RQ0001", QELSentEvents::kNoApproval},
        Case{"no challenge", offline, "", QELSentEvents::kNoApproval}}) {
    SCOPED_TRACE(name);
    // The code is the right one for its challenge, even for the empty challenge, where it is
    // "RESP-". The refusal therefore comes from the record or the challenge, not from a wrong
    // code.
    const auto refused = verify(event, challenge, "RESP-" + challenge);
    EXPECT_EQ(refused.status, -1);
    EXPECT_EQ(refused.message, std::string(message));
  }
}

// A warning's "Continue" needs nobody's confirmation; an offline verification grants once.
// The table forgets the oldest events beyond its capacity.
TEST_F(QELSentEventsTest, GrantsStandOnTheRecordAndTheTableKeepsTheLatestEvents) {
  const ApprovalsWebClient unused;
  QELStoredEvent warning;
  warning.pid = 4100;
  sent.record(warning);
  EXPECT_TRUE(sent.confirmGrant(warning, unused));
  const auto offline = approvalEvent();
  sent.record(offline);
  ASSERT_EQ(verify(offline, "RQ0001", "RESP-RQ0001").status, 2);
  // The earlier verification is what confirms this grant, and confirming it removes the record.
  EXPECT_TRUE(sent.confirmGrant(offline, unused));
  EXPECT_FALSE(sent.withIndex(*offline.idx)) << "used up";

  // Exactly as many new events as the table holds: the warning recorded before them must drop out,
  // while the first of the new ones must still be there. Together the two checks pin the limit
  // from both sides.
  std::vector<QELStoredEvent> flood(QELSentEvents::kCapacity);
  for (auto& event : flood) sent.record(event);
  EXPECT_FALSE(sent.latestForPid(4100));
  EXPECT_TRUE(sent.withIndex(*flood.front().idx));
}

// A verified offline approval is used up once: by its own number, or (an installer's completion
// comes with the install request's number) by its path and approval type.
TEST_F(QELSentEventsTest, AVerifiedOfflineApprovalIsTakenOnceByNumberOrByPathAndType) {
  const auto window = approvalEvent();
  sent.record(window);
  EXPECT_FALSE(sent.takeOfflineVerified(window)) << "not verified";
  ASSERT_EQ(verify(window, "RQ0001", "RESP-RQ0001").status, 2);
  auto otherType = approvalEvent();
  otherType.approvalTypeId = "0A0A0A0A-1D2B-4A5C-9E8F-0A1B2C3D4E5F";
  auto otherPath = approvalEvent();
  otherPath.filePath = "/opt/apps/other";
  auto noApproval = approvalEvent();
  noApproval.approvalTypeId.reset();
  // Each stranger differs in one respect: its type, its path, or having no type. None may use up
  // the verified approval, which the successful take below confirms.
  for (const auto& stranger : {otherType, otherPath, noApproval})
    EXPECT_FALSE(sent.takeOfflineVerified(stranger));
  // Never recorded itself, so its own number finds nothing and the match is by path and type.
  // Taking it also uses up the window's approval, as both refusals after it show.
  const auto install = approvalEvent();
  EXPECT_TRUE(sent.takeOfflineVerified(install));
  EXPECT_FALSE(sent.takeOfflineVerified(window)) << "once";
  EXPECT_FALSE(sent.takeOfflineVerified(install)) << "once";
}

// A window's record is found for the user whose application it was sent to, and for root.
TEST_F(QELSentEventsTest, ARecordIsFoundOnlyForTheUserItWasSentTo) {
  const auto toConsoleUser = approvalEvent();
  const auto toNobodyKnown = approvalEvent();
  sent.record(toConsoleUser, 1000);
  // Without a user id the record belongs to no known user, so user 1000 is refused for it below.
  sent.record(toNobodyKnown);
  EXPECT_TRUE(sent.sentTo(*toConsoleUser.idx, 1000));
  EXPECT_TRUE(sent.sentTo(*toConsoleUser.idx, 0));
  EXPECT_FALSE(sent.sentTo(*toConsoleUser.idx, 1001));
  EXPECT_FALSE(sent.sentTo(*toNobodyKnown.idx, 1000));
  // An index without a record is answered with false, like a record of another user.
  EXPECT_FALSE(sent.sentTo(*toConsoleUser.idx + 100, 1000));
}

}  // namespace
}  // namespace qel
