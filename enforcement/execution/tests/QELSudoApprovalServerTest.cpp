#include <gtest/gtest.h>

#include "base/server/transport/tests/ServerTestFixture.h"
#include "enforcement/execution/QELExecutionController.h"
#include "enforcement/execution/QELSudoCommands.h"
#include "enforcement/execution/approvals/ApprovalsWebClient.h"
#include "enforcement/execution/approvals/QELOfflineApprovalManager.h"
#include "enforcement/execution/approvals/tests/ApprovalTestSupport.h"
#include "enforcement/execution/tests/SudoReplies.h"
#include "enforcement/execution/web/QELWebClient.h"
#include "enforcement/policy/config/PolicySnapshot.h"
#include "enforcement/policy/config/QELCurrentConfig.h"
#include "enforcement/policy/log/LogMessage.h"
#include "enforcement/policy/records/SyntheticProcessIds.h"

namespace {

using namespace std::chrono_literals;
using devserver::DevApprovalStore;
using devserver::Fault;

constexpr const char* kFuture = "2099-01-01T00:00:00Z";

// The plug-in's online approval: the request is made on the development server over HTTPS on
// loopback, polled every 50 ms, and decided by the test on the server.
class QELSudoApprovalServerTest : public transport_tests::ServerTestFixture {
 protected:
  void SetUp() override {
    ServerTestFixture::SetUp();
    qel::configureLogMessageForTesting({"qeld", "--debug"});
    auto snapshot = std::make_shared<qel::PolicySnapshot>();
    snapshot->values.baseUrl = server->baseUrl();
    snapshot->values.validateServerCertificate = true;
    auto web = std::make_shared<qel::QELWebClient>(
        [snapshot] { return snapshot; },
        [] { return std::optional<std::string>("Bearer sudo-test-token"); });
    auto settings = approval_tests::quickSettings();
    // Long enough for a loaded machine to make a request on loopback, short enough for the
    // stalled ones below.
    settings.requestTimeout = 2s;
    client = std::make_shared<qel::ApprovalsWebClient>(web, settings);
    controller = std::make_unique<qel::QELExecutionController>(
        nullptr, qel::QELExecutionController::Options{.config = &config, .approvals = client});
    qel::QELEventRequest::Options options;
    options.client = client;
    options.pollInterval = 50ms;
    options.pollLimit = 1;
    controller->sudoCommands().setRequestOptions(options);
  }
  void TearDown() override {
    qel::QELOfflineApprovalManager::registerShared(nullptr);
    controller.reset();
    ServerTestFixture::TearDown();
  }

  qel::QELStoredEvent event(const std::string& path) {
    auto stored = approval_tests::event(path);
    stored.baseUrl = server->baseUrl() + "/Agent/v1/";
    stored.pid = qel::sudoSubprocessPid(7000 + static_cast<std::int32_t>(path.size()));
    stored.response = 2;
    return stored;
  }
  // The id of the newest approval the server holds.
  std::string newestApproval() {
    const auto all = server->approvals().all();
    return all.empty() ? "" : all.back().value("ApprovalRequestId", "");
  }
  std::string ask(const qel::QELStoredEvent& stored, const std::string& name) {
    controller->sudoCommands().evaluateSudoCommandApproval(stored, replies.approvalReply(name));
    return newestApproval();
  }

  qel::QELCurrentConfig config{{1s, 1s}};
  std::shared_ptr<qel::ApprovalsWebClient> client;
  std::unique_ptr<qel::QELExecutionController> controller;
  sudo_tests::SudoReplies replies;
  testing_support::LogCapture log;
};

TEST_F(QELSudoApprovalServerTest, TheServersDecisionAnswersTheWait) {
  // Approved and consumed.
  const auto approved = ask(event("/opt/sudo/approved"), "approved");
  ASSERT_FALSE(approved.empty());
  EXPECT_FALSE(replies.has("approved"));
  EXPECT_EQ(controller->sudoCommands().counts().eventRequests, 1u);
  ASSERT_TRUE(server->approvals().decide(approved, DevApprovalStore::kApproved, kFuture));
  EXPECT_EQ(replies.waitFor("approved"), "512");
  EXPECT_EQ(server->approvals().consume(approved), 409);  // already consumed by the agent

  // Approved, but the server refuses the consumption.
  const auto refused = ask(event("/opt/sudo/refused"), "refused");
  server->injectFault("/Agent/v1/approvals/" + refused + "/consumptions",
                      {.kind = Fault::Kind::Status, .status = 409, .body = "taken"});
  ASSERT_TRUE(server->approvals().decide(refused, DevApprovalStore::kApproved, kFuture));
  EXPECT_EQ(replies.waitFor("refused"), "32");
  EXPECT_TRUE(log->contains("Could not consume approval for event idx"));

  // Denied by the server.
  const auto denied = ask(event("/opt/sudo/denied"), "denied");
  ASSERT_TRUE(server->approvals().decide(denied, DevApprovalStore::kDenied, std::nullopt));
  EXPECT_EQ(replies.waitFor("denied"), "32");

  // The cancelled wait answers what the plug-in's event holds.
  auto cancelledEvent = event("/opt/sudo/cancelled");
  cancelledEvent.response = 16;
  ask(cancelledEvent, "cancelled");
  controller->sudoCommands().cancelSudoCommandApproval(cancelledEvent);
  EXPECT_EQ(replies.waitFor("cancelled"), "16");
  EXPECT_EQ(controller->sudoCommands().counts().eventRequests, 0u);
}

TEST_F(QELSudoApprovalServerTest, RequestsThatEndWithoutADecisionAreAnsweredToo) {
  // Reads that time out: after the poll limit the request is denied.
  server->injectFault("/Agent/v1/approvals/", {.kind = Fault::Kind::Stall, .method = "GET"});
  ask(event("/opt/sudo/slow"), "slow");
  EXPECT_EQ(replies.waitFor("slow"), "32");
  EXPECT_TRUE(log->contains("timer expired after"));

  // A read the server answers with garbage fails the request (status 8).
  server->clearFaults();
  server->injectFault(
      "/Agent/v1/approvals/",
      {.kind = Fault::Kind::Status, .status = 500, .body = "oops", .method = "GET"});
  ask(event("/opt/sudo/failed"), "failed");
  EXPECT_EQ(replies.waitFor("failed"), "-1");
  server->clearFaults();

  // An event without an approval type is never approved.
  auto untyped = event("/opt/sudo/untyped");
  untyped.approvalTypeId.reset();
  const auto id = ask(untyped, "untyped");
  if (!replies.has("untyped")) {
    ASSERT_TRUE(server->approvals().decide(id, DevApprovalStore::kApproved, kFuture));
  }
  EXPECT_EQ(replies.waitFor("untyped"), "-1");
  EXPECT_EQ(controller->sudoCommands().counts().eventRequests, 0u);
}

TEST_F(QELSudoApprovalServerTest, AFailedCreationIsAnsweredAtOnce) {
  // The server cannot be reached: the offline fallback has no manager in the service, then an
  // offline approval, which this service does not take.
  server->injectFault("/Agent/v1/approvals", {.kind = Fault::Kind::Stall});
  auto offline = event("/opt/sudo/offline");
  offline.offlineApprovalFallbackAllowed = true;
  ask(offline, "no manager");
  EXPECT_EQ(replies.waitFor("no manager", 0ms), "-1");
  EXPECT_TRUE(
      log->contains("Approval request received error from server: "
                    "Unable to locate Offline Approval Manager."));
  qel::QELOfflineApprovalManager::registerShared(
      std::make_shared<qel::QELOfflineApprovalManager>());
  ask(offline, "offline");
  EXPECT_EQ(replies.waitFor("offline", 0ms), "-1");
  EXPECT_TRUE(log->contains("Offline PIN not yet implemented"));
  EXPECT_EQ(controller->sudoCommands().counts().eventRequests, 0u);
}

}  // namespace
