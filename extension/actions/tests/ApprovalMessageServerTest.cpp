/*
 * Runs approval request messages against the development server, through the same web and
 * approvals clients that the controller is given. The fixture builds the chain from the server's
 * address up to the controller, and a test can place a granted approval on the server before it
 * applies the action. Results are then checked from three sides: the answer for the launch, the
 * consumption requests the server received, and the windows the user application was shown.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "base/server/transport/tests/ServerTestFixture.h"
#include "enforcement/execution/ActionUtilities.h"
#include "enforcement/execution/QELExecutionController.h"
#include "enforcement/execution/approvals/ApprovalsWebClient.h"
#include "enforcement/execution/notification/QELNotificationQueue.h"
#include "enforcement/execution/web/QELWebClient.h"
#include "enforcement/policy/actions/DisplayAdvancedMessageContract.h"
#include "enforcement/policy/config/PolicySnapshot.h"
#include "enforcement/policy/evaluation/QELPolicyEvaluationResult.h"
#include "enforcement/policy/policies/ApplicationControlPolicyContract.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "enforcement/policy/records/SyntheticProcessIds.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "extension/actions/DisplayAdvancedMessageContractApplier.h"
#include "testing/fakeuserapp/RecordedUserQueue.h"
#include "testing/support/FixtureBundle.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
constexpr const char* kToken = "Bearer message-test-token";
constexpr const char* kFuture = "2099-01-01T00:00:00Z";

// An approval request message whose approval the development server (HTTPS on loopback)
// already holds.
class ApprovalMessageServerTest : public transport_tests::ServerTestFixture {
 protected:
  void SetUp() override {
    // The base fixture comes first, because the server's address is needed for the snapshot below.
    ServerTestFixture::SetUp();
    auto snapshot = std::make_shared<PolicySnapshot>();
    snapshot->values.baseUrl = server->baseUrl();
    // The closure holds its own reference to the snapshot, so the settings outlive this function
    // for as long as the client keeps the closure.
    web = std::make_shared<QELWebClient>([snapshot] { return snapshot; },
                                         [] { return std::optional<std::string>(kToken); });
    ServiceContainer::registerService<IWebClient>(web);
    ApprovalsWebClient::Settings settings;
    settings.requestTimeout = 5s;
    approvals = std::make_shared<ApprovalsWebClient>(web, settings);
    controller = std::make_shared<QELExecutionController>(
        nullptr, QELExecutionController::Options{.approvals = approvals});
    ServiceContainer::registerService<QELExecutionController>(controller);
    action.messageType = DisplayAdvancedMessageContract::approvalRequest;
    action.approvalTypeId = "7F3C8E20-1D2B-4A5C-9E8F-0A1B2C3D4E5F";
    action.message = "{{app-name}} needs an approval";
    policy.ItemId = "A1B2C3D4-0000-4000-8000-0000000000A1";
  }
  void TearDown() override {
    // Services leave the container before the base fixture is torn down, in the reverse order of
    // `SetUp`, so no later lookup finds a client of a finished server.
    ServiceContainer::registerService<QELExecutionController>(nullptr);
    ServiceContainer::registerService<IWebClient>(nullptr);
    ServerTestFixture::TearDown();
  }

  std::shared_ptr<QELProcInfo> bundleProcess(std::int32_t pid) {
    // The same bundle is written each time, so two calls with different pids give two launches of
    // one program at one path.
    const auto executable =
        testing_support::writeBundle(root / "/Applications/Tool.app", "com.example.tool");
    auto record =
        QELProcInfo::initWithProcessId(kSyntheticProcessId, ::getpid(), executable.string());
    EXPECT_TRUE(record);
    if (record) record->pid = pid;
    return record;
  }
  // The approval the server grants for the launch, as the user's earlier request made it.
  std::string grantedApprovalFor(QELProcInfo& process) {
    auto event = ActionUtilities::storedEventWithProcInfo(process);
    // The approval type and policy id are the same ones the applier is handed later, so the
    // approval belongs to the launch under test.
    event.approvalTypeId = action.approvalTypeId;
    event.policyId = policy.ItemId;
    event.agentId = "5D0C2A8E-3B1F-4C6A-9E7D-2F8B1A0C4D6E";
    const auto created = approvals->createNewApproval(event);
    EXPECT_TRUE(created.isValid()) << created.errorMessage().value_or("");
    const auto id = created.approvalRequestId().value_or("");
    // A created request is not yet a granted one; the decision has to be made on the server before
    // the launch.
    EXPECT_TRUE(server->approvals().decide(id, devserver::DevApprovalStore::kApproved, kFuture));
    return id;
  }
  // Counts requests, not successes: a consumption the server refuses is included. That is why the
  // second launch of a used approval raises the count from one to two.
  std::size_t consumptions() const {
    std::size_t count = 0;
    for (const auto& request : server->requests())
      count += request.path.find("/consumptions") != std::string::npos;
    return count;
  }
  std::size_t windows() { return user.windows(); }

  std::shared_ptr<QELWebClient> web;
  std::shared_ptr<ApprovalsWebClient> approvals;
  std::shared_ptr<QELExecutionController> controller;
  testing_support::RecordedUserQueue user;
  std::shared_ptr<testing_support::RecordingNotifier> notifier = user.notifier;
  DisplayAdvancedMessageContract action;
  ApplicationControlPolicyContract policy;
  DisplayAdvancedMessageContractApplier applier;
  testing_support::LogCapture log;
};

TEST_F(ApprovalMessageServerTest, AnApprovedBundleRunsOnceItsApprovalIsConsumedAndOnlyThen) {
  auto process = bundleProcess(1200);
  const auto id = grantedApprovalFor(*process);

  QELPolicyEvaluationResult approved;
  applier.applyActionToProcess(action, policy, *process, approved);
  EXPECT_TRUE(approved.canSendResponseToKernel);
  // The allow is given without a window, since the approval was granted beforehand and one
  // consumption request settles the launch.
  EXPECT_EQ(approved.getKernelResponse(), QELPolicyEvaluationResult::kAllow);
  EXPECT_EQ(consumptions(), 1u);
  EXPECT_EQ(windows(), 0u);

  // The approval is used up: the server refuses to consume it again, so the next launch is
  // held and shown the request window.
  auto again = bundleProcess(1300);
  // A new result is used, so the allow from the first launch cannot be taken for the second one's
  // answer.
  QELPolicyEvaluationResult refused;
  applier.applyActionToProcess(action, policy, *again, refused);
  EXPECT_FALSE(refused.canSendResponseToKernel);
  EXPECT_EQ(consumptions(), 2u);
  // The line names the id granted at the start: the second launch found the same approval and
  // failed only when consuming it. The first record's path serves for both launches.
  EXPECT_TRUE(log->contains("Denying '" + process->fileInfo->path() +
                            "', failed to consume approval for '" + id + "'."));
  EXPECT_EQ(windows(), 1u);
  // The first launch showed no window, so the front entry belongs to the refused one.
  const auto shown = notifier->advancedMessages().front();
  EXPECT_EQ(shown.approvalTypeId, action.approvalTypeId);
  EXPECT_EQ(shown.justificationRequired, true);
  // The window carries the server's address as the web client knows it.
  EXPECT_EQ(shown.baseUrl, web->baseUrl());
}

TEST_F(ApprovalMessageServerTest, WithoutAnApprovalAProgramOutsideABundleIsHeldAndShownTheWindow) {
  const auto tool = root / "/opt/tools/tool";
  std::filesystem::create_directories(tool.parent_path());
  std::ofstream(tool) << "#!/bin/sh\n";
  auto process = QELProcInfo::initWithProcessId(kSyntheticProcessId, ::getpid(), tool.string());
  ASSERT_TRUE(process);
  // Replaces the synthetic pid the record was made with, so the applier sees an ordinary pid.
  process->pid = 1200;
  QELPolicyEvaluationResult result;
  applier.applyActionToProcess(action, policy, *process, result);
  EXPECT_FALSE(result.canSendResponseToKernel);
  // No approval was granted in this test, so there must be no attempt to consume one.
  EXPECT_EQ(consumptions(), 0u);
  EXPECT_EQ(windows(), 1u);
  // The program became a target, so the user's approval can let it through.
  EXPECT_TRUE(controller->isAdvancedMessageActionTarget(tool.string()));
}

}  // namespace
}  // namespace qel
