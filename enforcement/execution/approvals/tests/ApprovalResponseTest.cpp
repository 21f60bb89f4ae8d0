/*
 * Checks how approval answers are read, first from JSON alone and then through ApprovalsWebClient
 * over a scripted web client that opens no connection. The first tests build
 * ApprovalRequestResponse directly and look at status, offline markers, expiry and error message.
 * The fixture tests queue replies, call the client, and then compare both the resulting answer and
 * the number, address or method of the requests sent. Two outcomes are kept apart throughout: an
 * answer that is present but invalid, and no answer at all after a read that timed out.
 */
#include <gtest/gtest.h>

#include "enforcement/execution/approvals/ApprovalMetadata.h"
#include "enforcement/execution/approvals/ApprovalRequestResponse.h"
#include "enforcement/execution/approvals/ApprovalsWebClient.h"
#include "enforcement/execution/approvals/tests/ApprovalTestSupport.h"
#include "testing/support/TestRoot.h"

namespace {

using approval_tests::ScriptedWebClient;
using qel::ApprovalRequestResponse;

// The text must be well-formed JSON, otherwise parse throws and the test fails. No error message
// is passed, so the object itself decides whether the answer is valid.
ApprovalRequestResponse parsed(const std::string& text) {
  return ApprovalRequestResponse(nlohmann::json::parse(text), std::nullopt);
}

// Server codes and approval statuses are different numberings: 0 and 1 both read as 0, 2 stays 2,
// and 3 and 4 both become 1. A fraction is cut off, so 2.9 reads as 2. Unknown numbers, one too
// large for a signed 64-bit integer, and values that are not numbers give -1.
TEST(ApprovalResponseTest, ServerStatusesMapOntoApprovalStatuses) {
  testing_support::LogCapture log;
  for (const auto& [status, expected] :
       std::vector<std::pair<std::string, int>>{{"0", 0},
                                                {"1", 0},
                                                {"2", 2},
                                                {"3", 1},
                                                {"4", 1},
                                                {"2.9", 2},
                                                {"7", -1},
                                                {"-1", -1},
                                                {"18446744073709551615", -1},
                                                {"\"2\"", -1},
                                                {"true", -1},
                                                {"null", -1},
                                                {"[2]", -1}}) {
    // The status is pasted in as raw JSON, so "\"2\"" arrives as a string and "true" as a boolean.
    // The answer stays valid even where the status is -1, because validity hangs on the id.
    const auto answer = parsed("{\"ApprovalRequestId\":\"A\",\"Status\":" + status + "}");
    EXPECT_TRUE(answer.isValid()) << status;
    EXPECT_EQ(answer.approvalStatus(), expected) << status;
  }
  EXPECT_TRUE(log->contains("Unexpected status '7' for approval check"));
  // The log shows the value as JSON text, so a string keeps its quotes and can be told from the
  // number 2.
  EXPECT_TRUE(log->contains("Unexpected status '\"2\"' for approval check"));
  // A missing "Status" reads pending; a missing id makes the answer invalid.
  EXPECT_EQ(parsed(R"({"ApprovalRequestId":"A"})").approvalStatus(), 0);
  // The status 2 would be accepted beside an id; without one it is not used.
  EXPECT_EQ(parsed(R"({"Status":2})").approvalStatus(), -1);
  EXPECT_FALSE(parsed(R"({"Status":2})").isValid());
  EXPECT_EQ(parsed(R"([1,2])").approvalStatus(), -1);
}

TEST(ApprovalResponseTest, OfflineMarkersExpiryAndMetadataAreRead) {
  const auto pin = qel::QELOfflineApprovalRequestKeyGeneratePinEnabled;
  const auto code = qel::QELOfflineApprovalRequestKeyChallengeV1;
  // The presence of the PIN key is enough: its value "whatever" is not looked at.
  const auto withPinKey = parsed(R"({"ApprovalRequestId":"A","Status":0,"Metadata":[{"Name":")" +
                                 pin + R"(","Value":"whatever"}]})");
  EXPECT_EQ(withPinKey.approvalStatus(), ApprovalRequestResponse::kOfflinePinToGenerate);
  // With both markers present the challenge code takes precedence over the PIN still to be
  // generated. Of two entries with the same name the later one is kept, and an entry without a
  // name or one that is not an object is skipped, so three names remain: the two markers and "n".
  const auto withCode = parsed(R"({"ApprovalRequestId":"A","Status":0,"Metadata":[{"Name":")" +
                               pin + R"(","Value":"1"},{"Name":")" + code +
                               R"(","Value":"XY12"},{"Name":"n","Value":"first"},)" +
                               R"({"Name":"n","Value":"second"},{"Value":"nameless"},7]})");
  EXPECT_EQ(withCode.approvalStatus(), ApprovalRequestResponse::kOfflinePinPresent);
  EXPECT_EQ(withCode.pinCode(), "XY12");
  EXPECT_EQ(withCode.metadata().at("n"), "second");
  EXPECT_EQ(withCode.metadata().size(), 3u);

  // An expiry needs a time zone form the reader knows, "Z" or an offset, with or without a
  // fraction. Null, other text, a number or an object leave it empty, and the status is read as
  // usual in every one of these cases.
  for (const auto& [expiry, present] :
       std::vector<std::pair<std::string, bool>>{{"\"2026-12-13T10:00:00Z\"", true},
                                                 {"\"2026-12-13T10:00:00.250+02:00\"", true},
                                                 {"null", false},
                                                 {"\"tomorrow\"", false},
                                                 {"1765620000", false},
                                                 {"{}", false}}) {
    const auto answer =
        parsed(R"({"ApprovalRequestId":"A","Status":2,"ExpiryTime":)" + expiry + "}");
    EXPECT_EQ(answer.expiryTime().has_value(), present) << expiry;
    EXPECT_EQ(answer.approvalStatus(), 2) << expiry;
  }
  // Midnight UTC of that day is 1797120000 and ten hours add 36000, so the time is taken as UTC
  // and not as local time.
  const auto exact = parsed(R"({"ApprovalRequestId":"A","ExpiryTime":"2026-12-13T10:00:00Z"})");
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*exact.expiryTime()), 1797156000);
}

// A message passed to the constructor outweighs a well-formed object with status 2: id, response
// and status are all gone. A time-out set later on a valid pending answer gives -2 instead of -1,
// so callers can tell the two apart.
TEST(ApprovalResponseTest, AMessageKeepsNothingOfTheObject) {
  const ApprovalRequestResponse answer(
      nlohmann::json::parse(R"({"ApprovalRequestId":"A","Status":2})"), "it failed");
  EXPECT_FALSE(answer.isValid());
  EXPECT_FALSE(answer.approvalRequestId());
  EXPECT_FALSE(answer.serverResponse());
  EXPECT_EQ(answer.approvalStatus(), -1);
  auto timedOut = parsed(R"({"ApprovalRequestId":"A","Status":0})");
  timedOut.approvalDidTimeOutWithMessage("late");
  EXPECT_EQ(timedOut.approvalStatus(), -2);
  EXPECT_EQ(timedOut.errorMessage(), "late");
}

// The client is built from web, so web has to stay declared before it: members are initialised in
// the order of their declaration.
class ApprovalReadTest : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedWebClient> web = std::make_shared<ScriptedWebClient>();
  qel::ApprovalsWebClient client{web, approval_tests::quickSettings()};
  testing_support::LogCapture log;
};

TEST_F(ApprovalReadTest, WaitingReadsStopAfterFortyOneWithATimeOut) {
  // Server status 1 reads as pending, and as the default reply it is repeated for as long as the
  // client asks.
  web->setDefault(ScriptedWebClient::body(approval_tests::answerJson(1)));
  const auto answer = client.isApproved("APPROVAL-1", approval_tests::event(), true);
  EXPECT_EQ(web->sent().size(), 41u);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->approvalStatus(), ApprovalRequestResponse::kTimedOut);
  EXPECT_EQ(answer->errorMessage(), "Timeout waiting for approval response");
  EXPECT_TRUE(
      log->contains("Timeout waiting for approval response. Please contact your "
                    "administrator."));
  EXPECT_EQ(web->sent().front().url, std::string(approval_tests::kBase) + "approvals/APPROVAL-1");

  // Timed-out reads count the same and end with no answer at all.
  web = std::make_shared<ScriptedWebClient>();
  // A client around the new scripted object starts its count at zero. It has neither a script nor
  // a default, and its time-outs leave no last answer that could be returned as timed out.
  const qel::ApprovalsWebClient silent(web, approval_tests::quickSettings());
  EXPECT_FALSE(silent.isApproved("APPROVAL-1", approval_tests::event(), true));
  EXPECT_EQ(web->sent().size(), 41u);
}

// Without waiting, one reply decides. Text that cannot be parsed, a null body and a failed request
// still yield an answer, with status -1, whereas a time-out yields an empty optional.
TEST_F(ApprovalReadTest, ReadingWithoutWaitingMakesOneRequest) {
  for (const auto& [reply, status] : std::vector<std::pair<ScriptedWebClient::Response, int>>{
           {ScriptedWebClient::body(approval_tests::answerJson(0)), 0},
           {ScriptedWebClient::body(approval_tests::answerJson(2)), 2},
           {ScriptedWebClient::body("null"), -1},
           {ScriptedWebClient::body("<html>"), -1},
           {ScriptedWebClient::failed(-1004, "refused"), -1},
       }) {
    web->script({reply});
    // The list of sent requests grows across the loop, so each round is measured against its own
    // start.
    const auto before = web->sent().size();
    const auto answer = client.isApproved("APPROVAL-1", approval_tests::event(), false);
    EXPECT_EQ(web->sent().size(), before + 1);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->approvalStatus(), status);
  }
  web->script({ScriptedWebClient::timedOut()});
  EXPECT_FALSE(client.isApproved("APPROVAL-1", approval_tests::event(), false));
  web->script({ScriptedWebClient::body("null")});
  EXPECT_EQ(client.isApproved("APPROVAL-1", approval_tests::event(), false)->errorMessage(),
            "Approval requests returned no results");
  EXPECT_TRUE(log->contains("Not waiting for approval status to be non-pending, returning."));
  // A waiting read stops at the first answer that is no longer pending.
  web->script({ScriptedWebClient::body(approval_tests::answerJson(1)),
               ScriptedWebClient::timedOut(),
               ScriptedWebClient::body(approval_tests::answerJson(3))});
  const auto before = web->sent().size();
  // Server status 1 is pending and the time-out is passed over, so the third reply ends the wait:
  // server status 3, read as 1.
  EXPECT_EQ(client.isApproved("APPROVAL-1", approval_tests::event(), true)->approvalStatus(), 1);
  EXPECT_EQ(web->sent().size(), before + 3);
}

// Plain percent-encoding leaves dots alone, as they are unreserved in a URL. Here they are escaped
// together with the slash, the question mark and the equals sign, so the id can neither climb to
// another path nor start a query.
TEST_F(ApprovalReadTest, AnApprovalIdIsOnePathSegment) {
  web->script({ScriptedWebClient::body(approval_tests::answerJson(2))});
  client.isApproved("../tasks?x=1", approval_tests::event(), false);
  EXPECT_EQ(web->sent().back().url,
            std::string(approval_tests::kBase) + "approvals/%2E%2E%2Ftasks%3Fx%3D1");
}

TEST_F(ApprovalReadTest, CreatingTellsEachFailureApart) {
  // This event does not allow the offline fallback, which is why the time-out below comes back as
  // an error and not as an offline approval.
  const auto stored = approval_tests::event();
  for (const auto& [reply, message] :
       std::vector<std::pair<ScriptedWebClient::Response, std::string>>{
           {ScriptedWebClient::body("{oops"), "Failed parsing server response: "},
           // The body "null" arrives as no body at all.
           {ScriptedWebClient::Response{}, "Fatal exception for check is approved: "},
           {ScriptedWebClient::timedOut(), "Create approval request failed (request timeout)"},
           {ScriptedWebClient::failed(500, "oops"), "Create approval request failed: oops"},
       }) {
    web->script({reply});
    const auto answer = client.createNewApproval(stored);
    ASSERT_TRUE(answer.errorMessage());
    // Just the beginning is compared, since in some cases details such as the parser's own text
    // follow it.
    EXPECT_TRUE(answer.errorMessage()->starts_with(message)) << *answer.errorMessage();
    EXPECT_EQ(answer.approvalStatus(), -1);
  }
  web->script({ScriptedWebClient::body(approval_tests::answerJson(0, "NEW"))});
  const auto made = client.createNewApproval(stored);
  EXPECT_EQ(made.approvalRequestId(), "NEW");
  EXPECT_EQ(made.approvalStatus(), 0);
  // Creating posts to the collection itself; the id is chosen by the server and read from its
  // reply.
  EXPECT_EQ(web->sent().back().url, std::string(approval_tests::kBase) + "approvals");
  EXPECT_EQ(web->sent().back().method, "POST");
}

}  // namespace
