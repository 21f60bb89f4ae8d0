// Just-in-time admin rights as the enforcement service confirms them: the caller's own request,
// found and consumed on the server, cut at its expiry. The server is a scripted web client and
// the clock fixed; the flows with the real service run in qeld's server flow tests.
#include <gtest/gtest.h>

#include "enforcement/execution/approvals/QELJITApprovalGrants.h"
#include "enforcement/execution/approvals/tests/ApprovalTestSupport.h"

namespace qel {
namespace {

using approval_tests::answerJson;
using approval_tests::ScriptedWebClient;
using namespace std::chrono_literals;

// The fixed present, 2030-01-01T00:00:00Z, which the grants' clock returns as well, so remaining
// seconds come out exact however long a test runs.
const auto kEpoch = std::chrono::system_clock::time_point(std::chrono::seconds(1893456000));

// Writes an expiry as the scripted server sends it: later(120) is "2030-01-01T00:02:00Z" and
// later(-10) is "2029-12-31T23:59:50Z". The parts are taken in UTC because the text ends in Z;
// local time would shift the expiry by the zone's offset.
std::string later(int seconds) {
  const auto time = std::chrono::system_clock::to_time_t(kEpoch + std::chrono::seconds(seconds));
  std::tm parts{};
  ::gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

class JITApprovalGrantsTest : public ::testing::Test {
 protected:
  // Sets up a policy under which a grant can succeed: an action with an approval type, and a
  // one-time duration of 300 seconds.
  JITApprovalGrantsTest() {
    auto action = std::make_shared<DisplayAdvancedMessageContract>();
    action->ItemId = "JIT-REQUEST";
    action->approvalTypeId = "7F3C8E20-1D2B-4A5C-9E8F-0A1B2C3D4E5F";
    snapshot->jitAdminAction = action;
    snapshot->jitAdminPolicyId = zv::Uuid::parse("0E0A0201-7C1D-4E2B-9A55-000000000401");
    snapshot->values.jitAdminPrivilegesOneTimeApprovalDurationSeconds = 300;
  }

  // Builds the grants with functions of known result in place of their surroundings. The policy is
  // held by shared pointer, not copied, so a later change to the snapshot would reach grants
  // already built. The right code for the challenge RQ0001 is RESP-RQ0001.
  std::unique_ptr<QELJITApprovalGrants> grantsWith(
      std::shared_ptr<const PolicySnapshot> policy,
      std::function<std::optional<std::string>(uid_t)> sid = [](uid_t uid) {
        return std::optional<std::string>("S-1-5-21-1-2-3-" + std::to_string(uid));
      }) {
    QELJITApprovalGrants::Dependencies dependencies;
    dependencies.requestPolicy = [policy] { return policy; };
    dependencies.sidForUid = std::move(sid);
    dependencies.baseUrl = [] { return std::optional<std::string>(approval_tests::kBase); };
    dependencies.now = [] { return kEpoch; };
    dependencies.expectedCode = [](const std::string& challenge) {
      return std::optional<std::string>("RESP-" + challenge);
    };
    return std::make_unique<QELJITApprovalGrants>(std::move(dependencies));
  }

  std::shared_ptr<PolicySnapshot> snapshot = std::make_shared<PolicySnapshot>();
  std::shared_ptr<ScriptedWebClient> web = std::make_shared<ScriptedWebClient>();
  ApprovalsWebClient client{web, approval_tests::quickSettings()};
  const QELJITApprovalGrants::Caller ada{4242, "/opt/velmora/Trelvan"};
};

TEST_F(JITApprovalGrantsTest, OnlyAnApprovedRequestThatIsConsumedGrantsAndTheServerCutsTheTime) {
  // A missing seconds value means no grant. The number of requests tells how far it got: 1 when it
  // stopped after the query, 2 when it also tried to consume the approval.
  struct Case {
    const char* what;
    std::vector<ScriptedWebClient::Response> answers;
    std::optional<std::uint64_t> seconds;
    std::size_t requests;
  };
  // An empty body without an error is enough for a consumption to count as done.
  const auto ok = ScriptedWebClient::body("");
  // Each case asks for 3600 seconds and gets the shorter of that and the time left: 120 with the
  // expiry 120 seconds ahead, 3600 with it 7200 ahead. Without an expiry the policy's 300 applies,
  // though more was asked. An approval that ran out 10 seconds ago is not consumed.
  for (const auto& test : std::vector<Case>{
           {"server unreachable", {ScriptedWebClient::timedOut()}, std::nullopt, 1},
           {"pending", {ScriptedWebClient::body(answerJson(0))}, std::nullopt, 1},
           {"denied", {ScriptedWebClient::body(answerJson(3))}, std::nullopt, 1},
           {"expired: not used up", {ScriptedWebClient::body(answerJson(2, "A", later(-10)))},
            std::nullopt, 1},
           {"consumption refused",
            {ScriptedWebClient::body(answerJson(2, "A", later(600))),
             ScriptedWebClient::failed(409, "consumed")},
            std::nullopt, 2},
           {"expiry before the time asked", {ScriptedWebClient::body(answerJson(2, "A", later(120))), ok},
            120, 2},
           {"expiry after the time asked", {ScriptedWebClient::body(answerJson(2, "A", later(7200))), ok},
            3600, 2},
           {"no expiry: the one-time duration", {ScriptedWebClient::body(answerJson(2, "A")), ok},
            300, 2},
       }) {
    SCOPED_TRACE(test.what);
    // A client for each case, so that unused answers and recorded requests do not carry over into
    // the next one's counts.
    const auto scripted = std::make_shared<ScriptedWebClient>();
    scripted->script(test.answers);
    const ApprovalsWebClient server(scripted, approval_tests::quickSettings());
    EXPECT_EQ(grantsWith(snapshot)->grant(ada, 3600, server), test.seconds);
    const auto sent = scripted->sent();
    ASSERT_EQ(sent.size(), test.requests);
    EXPECT_EQ(sent[0].url, std::string(approval_tests::kBase) + "approvalsQuery");
    EXPECT_NE(sent[0].body.find("\"UserSid\":\"S-1-5-21-1-2-3-4242\""), std::string::npos);
    EXPECT_NE(sent[0].body.find("/opt/velmora/Trelvan"), std::string::npos);
    if (test.requests > 1) {
      // The A in the path is the id from the query's answer, so the approval consumed is the one
      // the server found.
      EXPECT_EQ(sent[1].url, std::string(approval_tests::kBase) + "approvals/A/consumptions");
    }
  }
}

TEST_F(JITApprovalGrantsTest, WithoutARequestPolicyOrTheCallersSIDNothingIsAsked) {
  const auto none = std::make_shared<PolicySnapshot>();
  auto noApproval = std::make_shared<PolicySnapshot>(*snapshot);
  // Copying the snapshot copies only the pointer to the action, so the action is copied too;
  // clearing the type in place would clear it in the fixture's policy as well.
  auto action = std::make_shared<DisplayAdvancedMessageContract>(*snapshot->jitAdminAction);
  action->approvalTypeId.reset();
  noApproval->jitAdminAction = action;
  EXPECT_FALSE(grantsWith(nullptr)->grant(ada, 60, client));
  EXPECT_FALSE(grantsWith(none)->grant(ada, 60, client));
  EXPECT_FALSE(grantsWith(noApproval)->grant(ada, 60, client));
  EXPECT_FALSE(grantsWith(snapshot, [](uid_t) { return std::optional<std::string>(); })
                   ->grant(ada, 60, client));
  EXPECT_TRUE(web->sent().empty());
}

// A new time for active rights reaches no further than the approval's expiry as the server
// tells it now, and only the user who holds them (or root) may ask for it.
TEST_F(JITApprovalGrantsTest, ReTimingStaysWithinTheServersExpiryAndWithTheHolder) {
  const auto grants = grantsWith(snapshot);
  EXPECT_FALSE(grants->retime(0, 60, client)) << "nothing active";
  // A grant takes two answers, the query's and the consumption's; each re-timing below takes only
  // one, as nothing is consumed again.
  web->script({ScriptedWebClient::body(answerJson(2, "A", later(120))), ScriptedWebClient::body("")});
  ASSERT_EQ(grants->grant(ada, 3600, client), 120u);
  EXPECT_FALSE(grants->retime(1001, 60, client)) << "another user";
  web->script({ScriptedWebClient::body(answerJson(2, "A", later(600)))});
  EXPECT_EQ(grants->retime(ada.uid, 3600, client), 600u) << "the administrator moved it";
  // Without an answer, the expiry from the query before, 600 seconds ahead, still caps the 3600
  // asked.
  web->script({ScriptedWebClient::timedOut()});
  EXPECT_EQ(grants->retime(0, 3600, client), 600u) << "the last expiry known";
  web->script({ScriptedWebClient::body(answerJson(2, "A", later(60)))});
  EXPECT_EQ(grants->retime(ada.uid, 30, client), 30u);
  // After this nothing is active, so even the former holder is refused.
  grants->end();
  EXPECT_FALSE(grants->retime(ada.uid, 30, client));
}

// An offline approval: the caller's own window only, checked here, granting once for the
// one-time duration without asking the server.
TEST_F(JITApprovalGrantsTest, AnOfflineCodeCheckedHereGrantsTheCallerOnce) {
  auto action = std::make_shared<DisplayAdvancedMessageContract>(*snapshot->jitAdminAction);
  action->ItemId = "90DEDEDC-3132-4C4D-B876-A0AA743F26E6";
  snapshot->jitAdminAction = action;
  const auto grants = grantsWith(snapshot);
  // Eve runs the same executable as ada, so what sets the two apart here is the user id.
  const QELJITApprovalGrants::Caller eve{1001, ada.executable};
  // Status 1 is a wrong code that may be tried again, -1 a refusal and 2 a verified code. Window
  // 77 counts as ada's from this first call, so eve fails even with the code that is right for her
  // challenge.
  EXPECT_EQ(grants->verifyOfflineCode(ada, 77, "RQ0001", "RESP-RQ0002").status, 1);
  EXPECT_EQ(grants->verifyOfflineCode(eve, 77, "RQ0003", "RESP-RQ0003").status, -1)
      << "another caller's window";
  EXPECT_EQ(grants->verifyOfflineCode(ada, 77, "RQ0001", "resp-rq0001").status, 2);
  EXPECT_EQ(grants->grant(eve, 3600, client), std::nullopt) << "not eve's";
  // Counted after eve's attempt, which may have asked the server itself.
  const auto asked = web->sent().size();
  EXPECT_EQ(grants->grant(ada, 3600, client), 300u);
  EXPECT_EQ(web->sent().size(), asked) << "the server is not asked";
  EXPECT_EQ(grants->grant(ada, 3600, client), std::nullopt) << "once";
}

}  // namespace
}  // namespace qel
