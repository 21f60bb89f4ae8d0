#include <gtest/gtest.h>

#include "enforcement/execution/approvals/ApprovalMetadata.h"
#include "enforcement/execution/approvals/ApprovalsWebClient.h"
#include "enforcement/execution/approvals/QELOfflineApprovalManager.h"
#include "enforcement/execution/approvals/tests/ApprovalTestSupport.h"
#include "enforcement/execution/approvals/tests/StubClientService.h"
#include "enforcement/policy/log/LogMessage.h"

namespace {

using qel::ApprovalRequestResponse;

constexpr const char* kTooMany = "Too many attempts to verify offline approval.";

// Offline approvals with their codes from a stand-in core client service over its real
// socket: request codes "RQ0001", "RQ0002"…, each answered by "RESP-<request code>".
class OfflineApprovalTest : public ::testing::Test {
 protected:
  // The token is set before the service starts. If the service cannot be started, its reason is
  // reported as a skip, not a failure.
  void SetUp() override {
    qel::configureLogMessageForTesting({"qeld", "--trace", "--debug"});
    service->token = "Bearer offline-test-token";
    if (auto why = service->serve(root, service)) GTEST_SKIP() << *why;
    manager = std::make_shared<qel::QELOfflineApprovalManager>();
    qel::QELOfflineApprovalManager::registerShared(manager);
  }
  // GoogleTest runs this after a skipped SetUp too, so both steps must cope with a manager that
  // was not registered and a service that did not start.
  void TearDown() override {
    qel::QELOfflineApprovalManager::registerShared(nullptr);
    service->stop();
  }

  // A registered offline approval and its right response code.
  std::pair<std::string, std::string> offlineApproval() {
    const auto answer = client.createOfflineApproval(approval_tests::event(), true);
    EXPECT_EQ(answer.approvalStatus(), ApprovalRequestResponse::kOfflinePinPresent);
    return {*answer.approvalRequestId(), "RESP-" + *answer.pinCode()};
  }
  ApprovalRequestResponse verify(const std::string& id, const std::string& code) {
    return client.verifyOfflineApproval(id, approval_tests::event(), code);
  }
  // A wrong code that may be tried again has its message in the metadata, while a locked or
  // unknown approval reports through errorMessage(). A missing entry gives no value, which fails a
  // comparison with any text.
  static std::optional<std::string> failureMessage(const ApprovalRequestResponse& answer) {
    const auto found =
        answer.metadata().find(qel::QELOfflineApprovalRequestKeyVerifyFailureMessage);
    if (found == answer.metadata().end()) return std::nullopt;
    return found->second.get<std::string>();
  }

  testing_support::TestRoot root;
  testing_support::LogCapture log;
  std::shared_ptr<approval_tests::StubClientService> service =
      std::make_shared<approval_tests::StubClientService>();
  std::shared_ptr<qel::QELOfflineApprovalManager> manager;
  qel::ApprovalsWebClient client{std::make_shared<approval_tests::ScriptedWebClient>(),
                                 approval_tests::quickSettings()};
};

TEST_F(OfflineApprovalTest, AFifthWrongCodeLocksTheApprovalForGood) {
  const auto [id, right] = offlineApproval();
  for (int attempt = 1; attempt <= 4; ++attempt) {
    const auto answer = verify(id, "WRONG-" + std::to_string(attempt));
    EXPECT_TRUE(answer.isValid());
    EXPECT_EQ(answer.approvalStatus(), ApprovalRequestResponse::kDenied) << attempt;
    EXPECT_EQ(failureMessage(answer), "Verification code was invalid.") << attempt;
  }
  // The fifth wrong code turns the answer from a valid denial into an error. The right code is
  // then tried twice, to show that the lock does not wear off after a refusal.
  for (const auto& code : {std::string("WRONG-5"), right, right}) {
    const auto answer = verify(id, code);
    EXPECT_FALSE(answer.isValid());
    EXPECT_EQ(answer.errorMessage(), kTooMany) << code;
  }
  // A new offline request has a new code and verifies.
  const auto [next, nextRight] = offlineApproval();
  EXPECT_NE(nextRight, right);
  EXPECT_EQ(verify(next, nextRight).approvalStatus(), ApprovalRequestResponse::kApproved);
}

TEST_F(OfflineApprovalTest, ARightCodeVerifiesOnceInAnyLetterCase) {
  const auto [id, right] = offlineApproval();
  std::string lower = right;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  const auto verified = verify(id, lower);
  EXPECT_EQ(verified.approvalStatus(), ApprovalRequestResponse::kApproved);
  ASSERT_TRUE(verified.expiryTime());
  // The expiry is present but not ahead of now, so the approval leaves no period in which it stays
  // valid.
  EXPECT_LE(*verified.expiryTime(), std::chrono::system_clock::now());
  EXPECT_EQ(verify(id, right).errorMessage(), "Offline approval does not exist.");

  // Four wrong codes and then the right one still verify.
  const auto [second, secondRight] = offlineApproval();
  // Four failures are one short of the lock.
  for (int attempt = 1; attempt <= 4; ++attempt) verify(second, "RESP-XXXXXX");
  EXPECT_EQ(verify(second, secondRight).approvalStatus(), ApprovalRequestResponse::kApproved);
  // Both approvals were removed when they verified, which is also why the second use above finds
  // none.
  EXPECT_EQ(manager->count(), 0u);

  // An empty code never matches, even where no code can be expected.
  const auto [third, thirdRight] = offlineApproval();
  EXPECT_EQ(verify(third, "").approvalStatus(), ApprovalRequestResponse::kDenied);
  service->silent = true;
  // A separate manager with a wait of 200 ms keeps the silent service from holding the test up. It
  // must return no code at all, not an empty one that an empty entry would match.
  qel::QELOfflineApprovalManager slow({}, std::chrono::milliseconds(200));
  EXPECT_FALSE(slow.expectedVerifyCode("RQ0001"));
}

TEST_F(OfflineApprovalTest, NoCodeOrSecretReachesTheLog) {
  const auto [id, right] = offlineApproval();
  verify(id, "WRONG-CODE");
  verify(id, right);
  // This check gives the absences below their weight: with nothing captured they would pass as
  // well.
  EXPECT_TRUE(log->contains("Verifying offline approval '" + id + "'"));
  EXPECT_FALSE(log->contains(right));
  EXPECT_FALSE(log->contains("WRONG-CODE"));
  EXPECT_FALSE(log->contains(*service->token));
}

TEST_F(OfflineApprovalTest, WithoutAManagerBothOfflineCallsSaySo) {
  qel::QELOfflineApprovalManager::registerShared(nullptr);
  EXPECT_EQ(client.createOfflineApproval(approval_tests::event(), true).errorMessage(),
            "Unable to locate Offline Approval Manager.");
  EXPECT_EQ(verify("ANY", "CODE").errorMessage(), "Unable to locate Offline Approval Manager.");
  // And without a request code from the core daemon there is no offline approval.
  qel::QELOfflineApprovalManager::registerShared(manager);
  // The manager is registered again but gets no code now. The request must fail without leaving an
  // entry, hence the count of zero.
  service->silent = true;
  EXPECT_EQ(client.createOfflineApproval(approval_tests::event(), true).errorMessage(),
            "Failed to get offline approval auth code.");
  EXPECT_EQ(manager->count(), 0u);
  // An approval made without a code is not kept.
  const auto uncoded = client.createOfflineApproval(approval_tests::event(), false);
  EXPECT_EQ(verify(*uncoded.approvalRequestId(), "RESP-RQ0001").errorMessage(),
            "Offline approval does not exist.");
}

}  // namespace
