/*
 * Runs launches through the application with a scripted client in place of the kernel's event
 * source, and checks the answer, the log and the event database. The fixture loads one policy that
 * denies a file by name, then starts the application over that policy set and database. Each
 * launch is delivered as an exec message and its recorded answer is looked up by the message's
 * sequence number. Dispatch is inline, so a launch needs no waiting between delivery and lookup.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "enforcement/execution/QELEventController.h"
#include "enforcement/execution/QELExecutionController.h"
#include "enforcement/policy/config/tests/PolicySetFixture.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "extension/app/testing/InProcessApplication.h"
#include "platform/endpointsecurity/scripted/ScriptedClient.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using platform::es::EventType;
using platform::es::ExecEvent;
using platform::es::ProcessRecord;
using platform::es::ScriptedClient;

// The launch path as the service runs it, on a scripted event source: qeld's application with
// its one dispatcher, the controller over the loaded policies, the real action appliers and a
// real event database.
class LaunchDecisionsTest : public PolicySetFixture {
 protected:
  void SetUp() override {
    // The two files have the same contents, so only the name sets them apart for the policy.
    for (const auto* name : {"denied", "allowed"})
      testing_support::writeFile(root / "/opt/apps" / name, "#!/bin/sh\n");
    using contract_tests::idList;
    database().add({
        item("DenyExecuteContract", "DENY"),
        item("FileSpecificationFilterContract", "F_DENIED", "<FileSpec>denied</FileSpec>"),
        policy("P1", "deny by name", 1,
               idList("PositiveFileFilterIds", {"F_DENIED"}) +
                   idList("ApplicationActionIds", {"DENY"}) +
                   "<SendActionEvent>true</SendActionEvent>"),
    });
    ASSERT_TRUE(reload({"P1"}));
    // Comes before the application, whose controller is given a plain pointer to this database.
    events = QELEventController::create(root / "/events/QEEvents11.db");
    ASSERT_NE(events, nullptr);

    QELEndpointSecurityManager::Options options;
    // Both dispatchers run the task on the delivering thread, which lets launch() read the answer
    // as soon as deliver returns.
    options.authDispatch = [](std::function<void()> task) { task(); };
    options.notifyDispatch = [](std::function<void()> task) { task(); };
    application = qel_testing::InProcessApplication::start(
        [this](platform::es::Client::Handler handler)
            -> std::expected<std::unique_ptr<platform::es::Client>, platform::es::NewClientResult> {
          auto scripted = std::make_unique<ScriptedClient>(
              std::move(handler), platform::es::ClientOptions{60s, 1024},
              std::make_shared<platform::es::FakeClock>());
          // Kept as a plain pointer because ownership moves on with the return. It may be used
          // only while the application's client lives, so not after TearDown resets the
          // application.
          client = scripted.get();
          return scripted;
        },
        QELExecutionController::Options{&current, events.get()}, options);
    ASSERT_TRUE(application);
    manager = (*application)->eventProvider();
    controller = (*application)->execController();
  }
  void TearDown() override {
    application.reset();
    ServiceContainer::registerService<QELExecutionController>(nullptr);
    ServiceContainer::registerService<IExecutionControllerService>(nullptr);
    ServiceContainer::registerService<IEventControllerService>(nullptr);
  }

  // Delivers one exec of the named file and returns the answer recorded for it, or an empty
  // optional if there is none. Every launch carries the same process id, device 3 and inode 77, so
  // the path is all that differs between "denied" and "allowed".
  std::optional<ScriptedClient::RecordedAnswer> launch(const std::string& name) {
    ExecEvent exec;
    exec.target = ProcessRecord{4242, ::getpid(), 1501, 20, {}};
    exec.target.executable.path = (root / "/opt/apps" / name).string();
    exec.target.executable.device = 3;
    exec.target.executable.inode = 77;
    const auto message =
        client->deliver(EventType::AuthExec, ProcessRecord{4242, ::getpid(), 1501, 20, {}}, exec);
    return client->answerFor(message->sequence());
  }

  // Declared first so that it is destroyed last: the application, manager and controller below go
  // before the database they were started with.
  std::unique_ptr<QELEventController> events;
  ScriptedClient* client = nullptr;
  std::unique_ptr<qel_testing::InProcessApplication> application;
  std::shared_ptr<QELEndpointSecurityManager> manager;
  std::shared_ptr<QELExecutionController> controller;
};

TEST_F(LaunchDecisionsTest, ALaunchIsDecidedByTheLoadedPoliciesAndRecorded) {
  const auto denied = launch("denied");
  ASSERT_TRUE(denied);
  EXPECT_FALSE(denied->answer.allow);
  EXPECT_FALSE(denied->answer.cache);
  EXPECT_TRUE(log->contains("Deny process rights for process 4242"));

  const auto allowed = launch("allowed");
  ASSERT_TRUE(allowed);
  EXPECT_TRUE(allowed->answer.allow);
  EXPECT_FALSE(allowed->answer.cache);
  EXPECT_EQ(manager->heldMessages(), 0u);

  // Both executables are known files; the deny policy's action row went to the same database.
  EXPECT_EQ(events->knownFilesCount(), 2);
  // Only the denied launch matches P1, which asks for an action event, so two launches leave two
  // known files but one row.
  EXPECT_EQ(events->feedbackEventsCount(), 1);

  // A policy change applies to the next launch: nothing was cached.
  ASSERT_TRUE(reload({}));
  // Same path, device and inode as the launch refused above. With an empty policy set the answer
  // turns to allow, which a remembered denial would prevent.
  const auto again = launch("denied");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->answer.allow);
}

}  // namespace
}  // namespace qel
