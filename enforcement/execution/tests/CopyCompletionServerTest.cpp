#include <gtest/gtest.h>

#include "base/server/transport/tests/ServerTestFixture.h"
#include "enforcement/execution/QELExecutionController.h"
#include "enforcement/execution/approvals/ApprovalsWebClient.h"
#include "enforcement/execution/approvals/tests/ApprovalTestSupport.h"
#include "enforcement/execution/web/QELWebClient.h"
#include "enforcement/policy/config/PolicySnapshot.h"
#include "enforcement/policy/config/QELCurrentConfig.h"
#include "testing/fakeuserapp/RecordedUserQueue.h"
#include "testing/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using devserver::DevApprovalStore;

constexpr const char* kFuture = "2099-01-01T00:00:00Z";

// The user application's answer to a held copy, whose approval lives on the development server
// (HTTPS on loopback): the plug-in is told 256 only once the server has let the approval be
// used up.
class CopyCompletionServerTest : public transport_tests::ServerTestFixture {
 protected:
  void SetUp() override {
    ServerTestFixture::SetUp();
    auto snapshot = std::make_shared<qel::PolicySnapshot>();
    snapshot->values.baseUrl = server->baseUrl();
    auto web = std::make_shared<qel::QELWebClient>(
        [snapshot] { return snapshot; },
        [] { return std::optional<std::string>("Bearer copy-test-token"); });
    approvals = std::make_shared<qel::ApprovalsWebClient>(web, approval_tests::quickSettings());
    controller = std::make_unique<qel::QELExecutionController>(
        nullptr, nullptr, plugin.queue,
        qel::QELExecutionController::Options{.config = &config, .approvals = approvals});
  }
  void TearDown() override {
    controller.reset();
    ServerTestFixture::TearDown();
  }

  // A held copy of the bundle called `name` by its Info.plist.
  void holdCopyOf(const std::string& name) {
    const auto bundle = root / ("/Users/alice/Downloads/" + name + ".app");
    testing_support::writeFile(bundle / "Contents/MacOS/main", "#!/bin/sh\n");
    testing_support::writeFile(bundle / "Contents/Info.plist",
                               "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">"
                               "<dict><key>CFBundleExecutable</key><string>main</string>"
                               "<key>CFBundleName</key><string>" +
                                   name + "</string></dict></plist>");
    auto candidate = std::make_shared<qel::QELCandidate>();
    candidate->name = name + ".app";
    candidate->source = bundle.string();
    candidate->pid = 4242;
    controller->queueCandidate(candidate);
  }
  // The window's event for the bundle, as the user application sends it back.
  qel::QELStoredEvent answerFor(const std::string& name, std::int64_t response) {
    auto event = approval_tests::event(name);
    event.baseUrl = server->baseUrl() + "/Agent/v1/";
    event.response = response;
    return event;
  }
  std::size_t consumptions() const {
    std::size_t count = 0;
    for (const auto& request : server->requests())
      count += request.path.find("/consumptions") != std::string::npos;
    return count;
  }

  qel::QELCurrentConfig config{{1s, 1s}};
  std::shared_ptr<qel::ApprovalsWebClient> approvals;
  testing_support::RecordedUserQueue plugin;
  std::unique_ptr<qel::QELExecutionController> controller;
  testing_support::LogCapture log;
};

TEST_F(CopyCompletionServerTest, AnAllowedCopyStandsOnlyWhenTheServerLetsItsApprovalBeUsedUp) {
  enum class Approval { None, Granted, Denied, Pending, AlreadyUsed };
  const struct {
    const char* bundle;
    Approval approval;
    bool withApprovalType;
    std::int64_t userAnswer;
    std::int64_t told;  // what the plug-in hears
    std::size_t consumptionRequests;
  } cases[] = {
      {"Granted", Approval::Granted, true, 256, 256, 1},
      // The server refuses to consume the same approval a second time.
      {"Granted", Approval::AlreadyUsed, true, 256, 32, 1},
      {"Denied", Approval::Denied, true, 256, 32, 0},
      {"Pending", Approval::Pending, true, 256, 32, 0},
      // The user said no: nothing is asked of the server.
      {"Refused", Approval::Granted, true, 32, 32, 0},
      // No approval behind the window: the user's answer stands.
      {"Plain", Approval::None, false, 256, 256, 0},
  };
  std::size_t calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle);
    holdCopyOf(c.bundle);
    auto answer = answerFor(c.bundle, c.userAnswer);
    if (c.approval != Approval::None && c.approval != Approval::AlreadyUsed) {
      const auto created = approvals->createNewApproval(answer);
      ASSERT_TRUE(created.isValid()) << created.errorMessage().value_or("");
      const auto id = created.approvalRequestId().value_or("");
      if (c.approval == Approval::Granted) {
        ASSERT_TRUE(server->approvals().decide(id, DevApprovalStore::kApproved, kFuture));
      } else if (c.approval == Approval::Denied) {
        ASSERT_TRUE(server->approvals().decide(id, DevApprovalStore::kDenied, std::nullopt));
      }
    }
    if (!c.withApprovalType) answer.approvalTypeId.reset();
    const auto before = consumptions();
    controller->completeCopyInstallFor(answer);
    const auto heard = plugin.notifier->waitForCalls(++calls);
    ASSERT_EQ(heard.size(), calls);
    EXPECT_EQ(heard.back(),
              "helperCallback: " + std::string(c.bundle) + " " + std::to_string(c.told));
    EXPECT_EQ(consumptions() - before, c.consumptionRequests);
    // The copy is finished either way.
    EXPECT_EQ(controller->candidateWithName(std::string(c.bundle) + ".app"), nullptr);
  }
}

}  // namespace
