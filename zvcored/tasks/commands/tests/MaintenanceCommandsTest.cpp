// The commands that steer the agent itself, against the development server.
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <thread>

#include "platform/directory/linux/AccountFilesDirectory.h"
#include "testing/support/Eventually.h"
#include "testing/support/FakeMachineFacts.h"
#include "testing/support/InstalledAgentPrograms.h"
#include "zvcored/registration/ClientItemStoreForRegistration.h"
#include "zvcored/tasks/commands/maintenance/UpdateClientItemsCommand.h"
#include "zvcored/tasks/commands/maintenance/VorRegistrationCommand.h"
#include "zvcored/tasks/tests/TaskEngineFixture.h"

using namespace zv;
using namespace zv::tasks;
using namespace tasks_tests;
using namespace std::chrono_literals;

namespace {

// Judges the commands by what the development server sees: how many registrations arrive, and
// whether an update fails once the server is gone. The registration manager runs on a context and
// thread of its own, so the test body can poll the server meanwhile. Commands reach the manager
// through a callback in their services.
const Uuid kMaintenancePolicy = uuidLiteral("0E0A0B00-7C1D-4E2B-9A55-00000000B000");

class MaintenanceCommandsTest : public TaskEngineFixture {
 protected:
  void SetUp() override {
    TaskEngineFixture::SetUp();
    testing_support::InstalledAgentPrograms::install(root.path());
    // No local users, so no user's keychain is looked at.
    testing_support::writeFile(root / "accounts/etc/passwd", "");
    platform::setDirectoryServiceForTesting(
        std::make_shared<platform::AccountFilesDirectory>(root / "accounts"));
    registrationThread = std::thread([this] { registrationContext.run(); });
  }
  void TearDown() override {
    // The order matters: run() returns only when no work is left, so the manager and the work
    // guard must go before the join, which would otherwise wait forever.
    registration.reset();
    registrationWork.reset();
    registrationThread.join();
    platform::setDirectoryServiceForTesting(nullptr);
    TaskEngineFixture::TearDown();
  }

  CommandServices servicesWithRegistration() {
    auto services = TaskEngineFixture::services();
    // Looks the member up at each call, so it gives whatever manager is set then, or null if the
    // test made none.
    services.registration = [this] { return registration; };
    return services;
  }

  testing_support::ScopedMachineFacts facts;
  asio::io_context registrationContext;
  // Keeps run() from returning while the context is idle, as it is before a test creates a
  // manager.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> registrationWork{
      registrationContext.get_executor()};
  std::thread registrationThread;
  std::shared_ptr<RegistrationManager> registration;
};

}  // namespace

TEST_F(MaintenanceCommandsTest, ARegistrationCommandBringsTheNextAttemptOneSecondAhead) {
  registration = RegistrationManager::make(
      *configuration, std::make_shared<ClientItemStoreForRegistration>(manager),
      registrationContext.get_executor());
  registration->start();
  // The first attempt comes a second after start; its reply sets a day until the next.
  ASSERT_TRUE(
      testing_support::eventually([&] { return server->registrations().size() == 1; }, 20s));

  // Taken before the command, so the measured time covers the whole delay.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(VorRegistrationCommand(servicesWithRegistration()).run({}, kMaintenancePolicy));
  EXPECT_EQ(server->registrations().size(), 1u) << "the command does not wait for the attempt";
  ASSERT_TRUE(
      testing_support::eventually([&] { return server->registrations().size() == 2; }, 20s));
  // Slightly under the one second, to leave room for timer differences. The next attempt was a day
  // off, so its arrival within 20 seconds is the command's doing.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 900ms);
}

TEST_F(MaintenanceCommandsTest, AnUpdateWithTheServerGoneFails) {
  // Succeeds first with the server up, which ties the failure below to the server being stopped.
  ASSERT_TRUE(UpdateClientItemsCommand(services()).run({}, kMaintenancePolicy));
  server->stop();
  const auto ran = UpdateClientItemsCommand(services()).run({}, kMaintenancePolicy);
  ASSERT_FALSE(ran);
  EXPECT_FALSE(ran.error().description().empty());
  EXPECT_FALSE(UpdateApplicablePoliciesCommand(services()).run({}, kMaintenancePolicy));
}
