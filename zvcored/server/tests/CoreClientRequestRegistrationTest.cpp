/*
 * Runs registration and the task calls against the fixture's local test server and checks both
 * what the caller gets back and what the server received. Each test works through client(), which
 * makes a new CoreClientRequest from the shared configuration for every call. The account
 * directory is replaced by files under root, so the machine's own accounts play no part in the
 * result. Server faults are injected by path to see that the HTTP status reaches the caller.
 */
#include <gtest/gtest.h>

#include "base/server/transport/tests/ServerTestFixture.h"
#include "platform/directory/linux/AccountFilesDirectory.h"
#include "testing/support/FakeMachineFacts.h"
#include "zvcored/server/CoreClientRequest.h"

using zv::CoreClientRequest;

namespace {

class CoreClientRequestRegistrationTest : public transport_tests::ServerTestFixture {
 protected:
  // The base fixture goes first because root and server are used right after it. The account file
  // is written before the directory that reads from that folder is installed.
  void SetUp() override {
    ServerTestFixture::SetUp();
    testing_support::writeFile(root / "accounts/etc/passwd", "");
    platform::setDirectoryServiceForTesting(
        std::make_shared<platform::AccountFilesDirectory>(root / "accounts"));
    configuration = configurationFor(server->baseUrl());
  }
  // The directory service is set through a free function and not owned by the fixture, so it has
  // to be cleared here, in the reverse order of SetUp.
  void TearDown() override {
    platform::setDirectoryServiceForTesting(nullptr);
    ServerTestFixture::TearDown();
  }
  std::unique_ptr<CoreClientRequest> client() {
    return std::move(*CoreClientRequest::make(*configuration));
  }

  // As a member it exists before SetUp runs and until after TearDown, so it spans the whole test.
  testing_support::ScopedMachineFacts facts;
  std::unique_ptr<zv::AgentConfiguration> configuration;
};

}  // namespace

// A missing list is refused before any request goes out, even with an install code, whereas an
// empty list registers without one.
TEST_F(CoreClientRequestRegistrationTest, RegisterNeedsAListButNotAnInstallCode) {
  const auto refused = client()->registerAgent("CODE", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().description(), "The required installed agents are missing.");
  EXPECT_TRUE(server->requests().empty());

  const auto reply = client()->registerAgent(std::nullopt, std::vector<zv::InstalledAgent>{});
  ASSERT_TRUE(reply) << reply.error().description();
  EXPECT_EQ(reply->instanceId, zv::Uuid::parse(server->instanceId()));
  const auto sent = server->registrations().back();
  // The empty list is still sent, as [], while an absent install code leaves its key out
  // altogether.
  EXPECT_EQ(sent["InstalledAgents"], nlohmann::json::array());
  EXPECT_FALSE(sent.contains("InstallCode"));
  EXPECT_FALSE(sent.contains("DnsOrWorkgroup"));
  EXPECT_EQ(server->requests().back().header("Content-Type"), "application/json");
  EXPECT_TRUE(server->requests().back().header("Authorization").starts_with("Bearer "));
}

TEST_F(CoreClientRequestRegistrationTest, StatusOfARefusedRegistrationReachesTheCaller) {
  server->injectFault("/Agent/v1/registrations", {.status = 401});
  const auto reply = client()->registerAgent(std::nullopt, std::vector<zv::InstalledAgent>{});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().responseCode(), 401);
}

TEST_F(CoreClientRequestRegistrationTest, PendingTasksAndTheirStatus) {
  const auto instanceId = server->addTask(
      "b728da95-7b21-46b6-a210-ba5697e25144",
      R"([{"Name": "Script", "Value": {"ValueType": "System.String", "Value": "true"}}])"_json);
  const auto tasks = client()->tasks();
  ASSERT_TRUE(tasks) << tasks.error().description();
  // Fatal on purpose, since front() below needs an element.
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ(tasks->front().instanceId.uuidString(), instanceId);
  EXPECT_EQ(tasks->front().inputDictionary().at("Script"), zv::ParameterValue("true"));

  // The statuses travel as one bare array; the server's empty 204 answer is success.
  ASSERT_TRUE(
      client()->taskStatus({zv::tasks::TaskExecutionInstanceStatus::executing(tasks->front())}));
  ASSERT_EQ(server->taskStatusPosts().size(), 1u);
  // The executing state travels as the number 1.
  EXPECT_EQ(server->taskStatusPosts()[0].at(0).at("InstanceState"), 1);
  // With no statuses a request is still made, and its body is [].
  EXPECT_TRUE(client()->taskStatus({}));
  EXPECT_EQ(server->taskStatusPosts()[1], nlohmann::json::array());

  server->injectFault("/Agent/v1/taskStatus", {.status = 500});
  EXPECT_EQ(client()->taskStatus({}).error().responseCode(), 500);
}
