/*
 * Runs the approval calls from end to end: events go through ApprovalsWebClient and QELWebClient
 * over HTTPS to a development server, and consumption is tried both through QELExecutionController
 * and through ApprovalConsumption directly. Tests create an approval, decide it in the server's
 * store or over its control route, or inject faults, and then compare the client's answer with the
 * requests the server saw. The fixture's event, web client and approvals client are shared by its
 * helpers, and a test that needs another token source or certificate setting calls useServer again
 * before its next request. The number of consumption requests is the main evidence that nothing
 * was used up wrongly.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/server/transport/SessionManager.h"
#include "base/server/transport/tests/ServerTestFixture.h"
#include "enforcement/execution/QELExecutionController.h"
#include "enforcement/execution/approvals/ApprovalConsumption.h"
#include "enforcement/execution/approvals/ApprovalMetadata.h"
#include "enforcement/execution/approvals/ApprovalsWebClient.h"
#include "enforcement/execution/approvals/QELOfflineApprovalManager.h"
#include "enforcement/execution/approvals/tests/ApprovalTestSupport.h"
#include "enforcement/execution/approvals/tests/StubClientService.h"
#include "enforcement/execution/notification/QELNotificationQueue.h"
#include "enforcement/execution/web/QELWebClient.h"
#include "enforcement/policy/config/PolicySnapshot.h"
#include "enforcement/policy/config/QELCurrentConfig.h"
#include "enforcement/policy/log/LogMessage.h"

namespace {

using namespace std::chrono_literals;
using devserver::Fault;
using qel::ApprovalConsumption;
using qel::ApprovalRequestResponse;

// Holds the whole header value, scheme included, because it is compared with the Authorization
// header as it stands and searched for in the log.
constexpr const char* kToken = "Bearer approvals-test-token";
constexpr const char* kFuture = "2099-01-01T00:00:00Z";

// The approval calls against the development server over HTTPS on loopback, its authority in
// the test root's trust bundle.
class ApprovalServerTest : public transport_tests::ServerTestFixture {
 protected:
  // The base set-up comes first, as the lines after it read the server's address. Trace and debug
  // logging are switched on so that the log checks, including those for the absent token, cover
  // the detailed messages too.
  void SetUp() override {
    ServerTestFixture::SetUp();
    qel::configureLogMessageForTesting({"qeld", "--trace", "--debug"});
    useServer(true);
    stored = approval_tests::event();
    // The approval calls take their address from the event, with the API path and a closing slash
    // to which names such as "approvals" are appended; the configuration holds the bare server
    // address.
    stored.baseUrl = server->baseUrl() + "/Agent/v1/";
  }
  void TearDown() override {
    // The registration is shared by the whole process, so a manager left here would change what
    // later tests see.
    qel::QELOfflineApprovalManager::registerShared(nullptr);
    ServerTestFixture::TearDown();
  }

  using QELWebClientToken = qel::QELWebClient::TokenSource;

  // Replaces both clients, because the approvals client works through the web client it was given.
  // An empty token source means the fixed test token. The lambda shares ownership of the snapshot,
  // which therefore lives as long as the web client needs it.
  void useServer(bool validate, QELWebClientToken token = {}) {
    auto snapshot = std::make_shared<qel::PolicySnapshot>();
    snapshot->values.baseUrl = server->baseUrl();
    snapshot->values.validateServerCertificate = validate;
    web = std::make_shared<qel::QELWebClient>(
        [snapshot] { return snapshot; },
        token ? token : QELWebClientToken([] { return std::optional<std::string>(kToken); }));
    client = std::make_shared<qel::ApprovalsWebClient>(web, approval_tests::quickSettings());
  }
  // Matches any part of the path, so "/consumptions" counts the requests for every approval id
  // together.
  std::size_t requestsTo(const std::string& pathPart) const {
    std::size_t count = 0;
    for (const auto& request : server->requests())
      count += request.path.find(pathPart) != std::string::npos;
    return count;
  }
  // Decides an approval over the server's own control route.
  void decideOverTheRoute(const std::string& id, int status) {
    // The body names no expiry, so a grant made this way has none. A failed ASSERT leaves just
    // this helper; the calling test goes on.
    const auto answer =
        web->customRequestForUrl(server->baseUrl() + "/__devserver/approvals/" + id, "POST",
                                 "{\"Status\":" + std::to_string(status) + "}", std::nullopt);
    ASSERT_FALSE(answer.error) << answer.error->description;
  }

  std::shared_ptr<qel::QELWebClient> web;
  std::shared_ptr<qel::ApprovalsWebClient> client;
  qel::QELStoredEvent stored;
  testing_support::LogCapture log;
};

// Follows one event through its whole life: nothing known, created and pending, granted, consumed,
// and refused on a second try. The controller and the client are both asked at the stages where
// their answers could differ.
TEST_F(ApprovalServerTest, AnApprovalIsCreatedGrantedAndConsumedOnce) {
  qel::QELCurrentConfig config({1s, 1s});
  qel::QELExecutionController controller(nullptr, {.config = &config, .approvals = client});
  // The server knows no approval for this event yet, and that shows as an invalid answer with a
  // message, not as a pending one.
  const auto none = client->isAlreadyApproved(stored);
  EXPECT_EQ(none.errorMessage(), "Server response to existing approval request is empty");

  const auto created = client->createNewApproval(stored);
  ASSERT_TRUE(created.isValid()) << created.errorMessage().value_or("");
  EXPECT_EQ(created.approvalStatus(), ApprovalRequestResponse::kPending);
  const auto id = *created.approvalRequestId();
  // The server echoes the metadata it was sent.
  EXPECT_EQ(created.metadata().at(qel::QELMetadataBase + "FilePath"), *stored.filePath);
  const auto sent = server->requests().back();
  EXPECT_EQ(sent.header("Authorization"), kToken);
  EXPECT_EQ(sent.header("Content-Type"), "application/json");

  EXPECT_EQ(client->isApproved(id, stored, false)->approvalStatus(), 0);
  // The query sends the event and not the id, so getting the same id back shows that the server
  // matched the event to the approval just created.
  EXPECT_EQ(client->isAlreadyApproved(stored).approvalRequestId(), id);
  // Pending: nothing is consumed.
  EXPECT_FALSE(controller.consumeApprovalForEvent(stored));
  EXPECT_EQ(requestsTo("/consumptions"), 0u);

  ASSERT_TRUE(server->approvals().decide(id, devserver::DevApprovalStore::kApproved, kFuture));
  const auto granted = client->isApproved(id, stored, true);
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->approvalStatus(), ApprovalRequestResponse::kApproved);
  ASSERT_TRUE(granted->expiryTime());
  // Twenty years of 365 days are 175200 hours; an expiry beyond that can come from kFuture but not
  // from a short default.
  EXPECT_GT(*granted->expiryTime(), std::chrono::system_clock::now() + 24h * 365 * 20);

  EXPECT_TRUE(controller.consumeApprovalForEvent(stored));
  // One request has gone out by now, which shows that the earlier attempt on the pending approval
  // stopped after its query.
  EXPECT_EQ(requestsTo("/consumptions"), 1u);
  // The server refuses to consume the same approval twice. The controller then still finds it,
  // tries to consume it and denies the event because of that refusal, as its log line shows.
  EXPECT_FALSE(client->consumeApproval(id, stored));
  EXPECT_TRUE(log->contains("Consume approval request '" + id + "' failed: "));
  EXPECT_FALSE(controller.consumeApprovalForEvent(stored));
  EXPECT_TRUE(log->contains("Denying '" + *stored.filePath + "', failed to consume approval for '" +
                            id + "'."));
  EXPECT_FALSE(log->contains(kToken));

  // A one-time approval, granted over the server's control route, has no expiry.
  stored.filePath = "/opt/once/tool";
  const auto once = *client->createNewApproval(stored).approvalRequestId();
  EXPECT_NE(once, id);
  decideOverTheRoute(once, devserver::DevApprovalStore::kApproved);
  const auto onceGranted = client->isApproved(once, stored, false);
  EXPECT_EQ(onceGranted->approvalStatus(), ApprovalRequestResponse::kApproved);
  EXPECT_FALSE(onceGranted->expiryTime());
  EXPECT_TRUE(controller.consumeApprovalForEvent(stored));
  EXPECT_FALSE(client->consumeApproval("6A1E0000-0000-4000-8000-000000000000", stored));
}

// A denial and a revocation, made in the store or over the route, must both read as denied and
// stop before any consumption request.
TEST_F(ApprovalServerTest, DeniedAndRevokedApprovalsAreNotConsumed) {
  for (const auto& [status, overTheRoute] :
       std::vector<std::pair<int, bool>>{{devserver::DevApprovalStore::kDenied, false},
                                         {devserver::DevApprovalStore::kDenied, true},
                                         {devserver::DevApprovalStore::kRevoked, false},
                                         {devserver::DevApprovalStore::kRevoked, true}}) {
    // Each case has its own path, so no case meets the approval another one has already decided.
    stored.filePath = "/opt/tool-" + std::to_string(status) + (overTheRoute ? "-route" : "");
    const auto id = *client->createNewApproval(stored).approvalRequestId();
    // A revocation is tested on an approval that was granted before, so the later decision has to
    // replace the grant.
    if (status == devserver::DevApprovalStore::kRevoked)
      server->approvals().decide(id, devserver::DevApprovalStore::kApproved, kFuture);
    if (overTheRoute)
      decideOverTheRoute(id, status);
    else
      server->approvals().decide(id, status, std::nullopt);
    // Waiting is no problem here: a denied answer is no longer pending and ends the read.
    EXPECT_EQ(client->isApproved(id, stored, true)->approvalStatus(),
              ApprovalRequestResponse::kDenied);
    EXPECT_FALSE(ApprovalConsumption::consumeApprovalForEvent(stored, *client));
  }
  EXPECT_EQ(requestsTo("/consumptions"), 0u);
  // An unknown approval is the server's 404.
  EXPECT_EQ(
      client->isApproved("6A1E0000-0000-4000-8000-000000000000", stored, false)->approvalStatus(),
      ApprovalRequestResponse::kInvalid);
}

// Covers queries that are answered, but not usefully. An empty 204 and the body "null" lead to the
// same message, although the web client hands them on differently, as empty text and as no data.
TEST_F(ApprovalServerTest, BadQueryAnswersAreInvalidAndOnlyTheFallbackLetsThemThrough) {
  for (const auto& [fault, message] : std::vector<std::pair<Fault, std::string>>{
           {{.kind = Fault::Kind::Status, .status = 204, .body = ""},
            "Server response to existing approval request is empty"},
           {{.kind = Fault::Kind::Status, .status = 200, .body = "null"},
            "Server response to existing approval request is empty"},
           {{.kind = Fault::Kind::Status, .status = 500, .body = "oops"},
            "Existing approval request failed: oops"},
           {{.kind = Fault::Kind::Status, .status = 200, .body = "<html>"},
            "Failed parsing server response: "},
       }) {
    // Clears the fault of the round before, so that it cannot answer in place of the new one.
    server->clearFaults();
    server->injectFault("/Agent/v1/approvalsQuery", fault);
    const auto answer = client->isAlreadyApproved(stored);
    ASSERT_TRUE(answer.errorMessage());
    EXPECT_TRUE(answer.errorMessage()->starts_with(message)) << *answer.errorMessage();
    EXPECT_EQ(answer.approvalStatus(), ApprovalRequestResponse::kInvalid);
    stored.offlineApprovalFallbackAllowed = false;
    // The same bad answer is judged twice: without the fallback the event is denied, with it the
    // event is let through. Even then no consumption is sent, because there is no approval id to
    // consume.
    EXPECT_FALSE(ApprovalConsumption::consumeApprovalForEvent(stored, *client));
    stored.offlineApprovalFallbackAllowed = true;
    EXPECT_TRUE(ApprovalConsumption::consumeApprovalForEvent(stored, *client));
  }
  EXPECT_EQ(requestsTo("/consumptions"), 0u);
  EXPECT_TRUE(log->contains("because offline approval fallback is allowed."));
}

TEST_F(ApprovalServerTest, AStalledServerCountsAsConsumedOnlyWithTheFallback) {
  auto settings = approval_tests::quickSettings();
  // Short enough to keep the test quick; the limit of ten seconds below shows that a stalled query
  // is given up and not awaited.
  settings.requestTimeout = 700ms;
  client = std::make_shared<qel::ApprovalsWebClient>(web, settings);
  // The fault also holds up the query, whose path is longer: the logged time-out belongs to the
  // request for an existing approval.
  server->injectFault("/Agent/v1/approvals", {.kind = Fault::Kind::Stall});
  stored.offlineApprovalFallbackAllowed = true;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(ApprovalConsumption::consumeApprovalForEvent(stored, *client));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(log->contains("Existing approval request failed (request timeout)"));
  stored.offlineApprovalFallbackAllowed = false;
  EXPECT_FALSE(ApprovalConsumption::consumeApprovalForEvent(stored, *client));
  EXPECT_EQ(requestsTo("/consumptions"), 0u);

  // Creating falls back to an offline approval, which needs a manager; without a request code
  // the manager keeps nothing.
  stored.offlineApprovalFallbackAllowed = true;
  // The fallback alone is not enough for creating. Without a registered manager the caller gets an
  // error, and with one the same time-out turns into an offline approval whose PIN is still to be
  // generated.
  EXPECT_EQ(client->createNewApproval(stored).errorMessage(),
            "Unable to locate Offline Approval Manager.");
  auto manager = std::make_shared<qel::QELOfflineApprovalManager>();
  qel::QELOfflineApprovalManager::registerShared(manager);
  const auto offline = client->createNewApproval(stored);
  EXPECT_EQ(offline.approvalStatus(), ApprovalRequestResponse::kOfflinePinToGenerate);
  EXPECT_EQ(manager->count(), 0u);
  stored.offlineApprovalFallbackAllowed = false;
  // The manager is still registered at this point, so the event's own flag decides whether it is
  // used.
  EXPECT_EQ(client->createNewApproval(stored).errorMessage(),
            "Create approval request failed (request timeout)");
}

// The enforcement service consumes the approval behind an installer's or a sudo command's
// go-ahead itself. A server that cannot answer confirms nothing, offline fallback or not: only
// the service's own check of an offline response code for that event stands for it, and once.
// An event whose approval was settled before (no approval type) asks the server nothing.
TEST_F(ApprovalServerTest, TheControllerTakesAnUnreachableServerOnlyWithItsOwnOfflineCheck) {
  const auto codes = std::make_shared<approval_tests::StubClientService>();
  // The service returns a reason when it cannot be started, and the test is then skipped, since
  // without it no response code can be checked.
  if (auto why = codes->serve(root, codes)) GTEST_SKIP() << *why;
  qel::QELCurrentConfig config({1s, 1s});
  const auto helper = std::make_shared<qel::QELNotificationQueue>();
  qel::QELExecutionController controller(nullptr, helper, nullptr,
                                         {.config = &config, .approvals = client});
  // Just the query fails, and with an error answer instead of a stall, so the steps run without
  // waiting for time-outs.
  server->injectFault("/Agent/v1/approvalsQuery",
                      {.kind = Fault::Kind::Status, .status = 500, .body = "down"});
  stored.offlineApprovalFallbackAllowed = true;
  // Taken by reference, since the controller was given the same queue and has to see the checks
  // made here. The event is recorded before any code is verified for it.
  auto& sent = helper->sentEvents();
  sent.record(stored);
  struct Step {
    const char* what;
    std::function<void()> before;
    bool consumed;
  };
  // Returns an action to be run later, so the code is captured by value: the parameter is gone by
  // the time the step runs.
  const auto verify = [&](const std::string& code) {
    return [&sent, this, code] { sent.verifyOfflineCode(*stored.idx, "RQ0001", code); };
  };
  // The steps share one event and depend on their order. A code for RQ0002 does not fit request
  // RQ0001, the right code is accepted in lower case, and the last step fails because the third
  // has used up the check.
  for (const auto& step : std::vector<Step>{
           {"no offline check", [] {}, false},
           {"a wrong response code", verify("RESP-RQ0002"), false},
           {"the right response code", verify("resp-rq0001"), true},
           {"the same event again", [] {}, false},
       }) {
    SCOPED_TRACE(step.what);
    step.before();
    EXPECT_EQ(controller.consumeApprovalForEvent(stored), step.consumed);
  }
  // The event allows the fallback, yet the controller does not take that way out; calling
  // ApprovalConsumption directly, as the tests above do, would have let it through.
  EXPECT_FALSE(log->contains("because offline approval fallback is allowed."));
  EXPECT_EQ(requestsTo("/consumptions"), 0u);

  // Counted after the steps, so that an unchanged number shows that the settled event was accepted
  // without a further query.
  const auto queries = requestsTo("/approvalsQuery");
  auto settled = stored;
  settled.approvalTypeId.reset();
  EXPECT_TRUE(controller.consumeApprovalForEvent(settled));
  EXPECT_EQ(requestsTo("/approvalsQuery"), queries);
  codes->stop();
}

TEST_F(ApprovalServerTest, TheServerCertificateIsCheckedUnlessTheConfigurationSaysNot) {
  setTrustBundle("");
  zv::SessionManager::shared().setSettings({});
  const auto refused = client->createNewApproval(stored);
  ASSERT_TRUE(refused.errorMessage());
  EXPECT_TRUE(refused.errorMessage()->starts_with("Create approval request failed: "));
  // The failure came before the server could store anything, so it is the connection that was
  // refused and not the request.
  EXPECT_TRUE(server->approvals().all().empty());
  // The changed trust settings stay in force; the new web client differs in not validating the
  // certificate, and that alone lets the request through.
  useServer(false);
  EXPECT_TRUE(client->createNewApproval(stored).isValid());
}

// Pins down the contract the approvals client builds on: which replies become data, which become
// an error, and which become neither. For a POST, 500 with "oops" gives no data, the code 500 and
// the body as description, while 200 with "null" gives no data and no error.
TEST_F(ApprovalServerTest, TheWebClientReducesEachAnswer) {
  const auto url = server->baseUrl() + "/Agent/v1/probe";
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> data;
    std::optional<std::int64_t> errorCode;
  };
  for (const auto& test : std::vector<Case>{{204, "", "", std::nullopt},
                                            {200, "null", std::nullopt, std::nullopt},
                                            {200, "{}", "{}", std::nullopt},
                                            {500, "oops", std::nullopt, 500},
                                            {409, "", std::nullopt, 409}}) {
    reply("POST", "/Agent/v1/probe", test.status, test.body);
    const auto answer = web->customRequestForUrl(url, "POST", "{}", std::nullopt);
    EXPECT_EQ(answer.data, test.data) << test.status << test.body;
    EXPECT_EQ(answer.error ? std::optional(answer.error->code) : std::nullopt, test.errorCode);
    if (answer.error) {
      EXPECT_EQ(answer.error->description, test.body);
    }
    EXPECT_FALSE(answer.timedOut);
  }
  // A GET passes any body on, whatever the status.
  reply("GET", "/Agent/v1/probe", 404, "not here");
  const auto got = web->getRequestForUrl(url, std::nullopt);
  EXPECT_EQ(got.data, "not here");
  EXPECT_FALSE(got.error);
  // Another method sends nothing.
  const auto before = server->requests().size();
  // The method is turned down before anything is sent, which the unchanged request count confirms.
  const auto put = web->customRequestForUrl(url, "PUT", "{}", std::nullopt);
  ASSERT_TRUE(put.error);
  EXPECT_EQ(put.error->description, "Unsupported http method type PUT");
  EXPECT_EQ(server->requests().size(), before);
  // A stall is told by the transfer's own time-out.
  server->injectFault("/Agent/v1/probe", {.kind = Fault::Kind::Stall});
  // A time-out sets the error as well, so a caller has to look at timedOut to tell it from an
  // ordinary failure.
  const auto stalled = web->getRequestForUrl(url, 500ms);
  EXPECT_TRUE(stalled.timedOut);
  EXPECT_TRUE(stalled.error);
}

// First the service supplies the token, then it stays silent. A missing token delays the request
// by the length of the wait but does not stop it.
TEST_F(ApprovalServerTest, TheBearerTokenComesFromTheCoreClientServiceOrTheRequestGoesWithout) {
  auto service = std::make_shared<approval_tests::StubClientService>();
  service->token = kToken;
  if (auto why = service->serve(root, service)) GTEST_SKIP() << *why;
  // The token source is a function, so the service is asked by the web client and not while the
  // test is being set up.
  useServer(true, [] { return qel::QELWebClient::bearerTokenFromClientService(2s); });
  ASSERT_TRUE(client->createNewApproval(stored).isValid());
  EXPECT_EQ(server->requests().back().header("Authorization"), kToken);
  // The log gives the length, 27 here, and not the token itself.
  EXPECT_TRUE(
      log->contains("Bearer token obtained (" + std::to_string(strlen(kToken)) + " characters)."));

  service->silent = true;
  // A new source with a shorter wait replaces the first, so the silent service costs 300 ms
  // instead of two seconds.
  useServer(true, [] { return qel::QELWebClient::bearerTokenFromClientService(300ms); });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->createNewApproval(stored).isValid());
  // A lower bound, which shows that the request really waited for the service and did not skip
  // asking it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_FALSE(server->requests().back().headers.contains("Authorization"));
  EXPECT_TRUE(log->contains("Timed out waiting to get bearer Token."));
  // Covers both halves of the test, as the same log capture has been running since the fixture was
  // made.
  EXPECT_FALSE(log->contains(kToken));
  service->stop();
}

}  // namespace
