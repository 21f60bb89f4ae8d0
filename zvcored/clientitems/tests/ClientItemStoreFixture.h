#pragma once

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <mutex>
#include <thread>

#include "base/config/names/Constants.h"
#include "base/server/catalogues/AgentPolicyType.h"
#include "base/server/catalogues/ClientItemType.h"
#include "base/server/transport/tests/ServerTestFixture.h"
#include "base/triggers/FixedScheduleEnvironment.h"
#include "platform/launchd/RecordingLaunchctl.h"
#include "platform/log/LogSystem.h"
#include "platform/process/CommandRunner.h"
#include "platform/root/SystemRoot.h"
#include "testing/support/Locations.h"
#include "zvcored/clientitems/ClientItemManager.h"
#include "zvcored/server/CoreClientRequest.h"
#include "zvcored/tasks/schedules/TaskManager.h"
#include "zvcored/tasks/schedules/tests/ManualTimedTasks.h"

namespace clientitems_tests {

inline const std::string kAgentDirectory(zv::Constants::Directory::defaultAgentDirectoryPath);
inline const zv::Uuid kPlatformId = *zv::Uuid::parse("0C0FFEE0-1111-4222-8333-444455556666");

// The event processor as the store sees it: keeps the period it is given and counts the times
// it was set.
class RecordingEventProcessor : public zv::EventProcessor {
 public:
  void start() override {}
  std::chrono::duration<double> eventsInterval() const override {
    std::lock_guard lock(mutex_);
    return interval_;
  }
  void updateEventsInterval(std::chrono::duration<double> interval) override {
    std::lock_guard lock(mutex_);
    interval_ = interval;
    ++updates_;
  }
  int updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::duration<double> interval_{300};
  int updates_ = 0;
};

// Records the credentials it is asked for and answers true.
class RecordingServiceAccount : public zv::ServiceAccountProvisioning {
 public:
  std::expected<bool, Error> provisionServiceAccount(const zv::Uuid& credentialId) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(credentialId);
    return true;
  }
  std::vector<zv::Uuid> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<zv::Uuid> requests_;
};

inline std::string run(const std::vector<std::string>& arguments) {
  auto result = platform::runCommand(arguments);
  if (!result || !result->exitedWith(0))
    throw std::runtime_error(arguments[0] +
                             " failed: " + (result ? result->standardError : result.error()));
  return result->standardOutput;
}

// A registered agent's client item store in a test root, against the development server, whose
// served items it trusts, with the real signing tool and recording neighbours.
class ClientItemStoreFixture : public transport_tests::ServerTestFixture {
 protected:
  void SetUp() override {
    ServerTestFixture::SetUp();
    platform::LogSystem::setMinimumLevel("com.velmora.zv.core", platform::LogLevel::Debug);
    configuration = configurationFor(server->baseUrl());
    configuration->updatePlatformId(kPlatformId);
    trustServerSigningCertificate();
    installTool();
    runner = std::thread([this] { context.run(); });
    taskManager = makeTaskManager(launchctl);
    scheduleUpdating = taskManager;
    manager = makeManager();
  }

  void TearDown() override {
    // Commands under way finish first; they use the store.
    scheduledRuns.join();
    taskManagerThread.join();
    taskManager.reset();
    scheduleUpdating.reset();
    manager.reset();
    work.reset();
    runner.join();
    ServerTestFixture::TearDown();
  }

  // The schedule manager on its own thread, timed by the clock the test moves, running commands
  // the store's items name, with its run records in the agent directory.
  std::shared_ptr<zv::tasks::TaskManager> makeTaskManager(
      std::shared_ptr<platform::Launchctl> serviceManager) {
    std::filesystem::create_directories(root / kAgentDirectory);
    auto commandFactory = std::make_shared<zv::tasks::CommandFactory>(
        zv::tasks::CommandServices{.clientItems = [this] { return manager; },
                                   .serviceAccount = [this] { return provisioning; }});
    return zv::tasks::TaskManager::make({.commandFactory = std::move(commandFactory),
                                         .launchctl = std::move(serviceManager),
                                         .timedTasks = timedTasks,
                                         .environment = &scheduleEnvironment,
                                         .schedulesFile = schedulesFile(),
                                         .runs = scheduledRuns.get_executor()},
                                        taskManagerThread.get_executor());
  }
  std::filesystem::path schedulesFile() const {
    return root / (kAgentDirectory + "/" + std::string(zv::tasks::TaskManager::kSchedulesFileName));
  }

  std::shared_ptr<zv::ClientItemManager> makeManager() {
    auto made = zv::ClientItemManager::make(
        configuration,
        {.eventProcessor = eventProcessor,
         .taskManager = scheduleUpdating,
         .serviceAccount = provisioning},
        [this]() -> std::expected<std::unique_ptr<zv::CoreClientRequesting>, zv::ServerCallError> {
          auto client = zv::CoreClientRequest::make(*configuration);
          if (!client) return std::unexpected(client.error());
          return std::move(*client);
        },
        context.get_executor());
    made->updateDatabaseIfNeeded();
    return made;
  }

  // The certificate whose key signs the served items becomes the trusted server certificate:
  // its DER form named by its SHA-1 thumbprint, as registration leaves it.
  void trustServerSigningCertificate() {
    const auto pem = server->clientItems().signingCertificate().string();
    auto fingerprint = run({"openssl", "x509", "-in", pem, "-noout", "-fingerprint", "-sha1"});
    fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
    std::erase_if(fingerprint, [](char c) { return c == ':' || c == '\n'; });
    const auto der = root / (kAgentDirectory + "/Certificates/" + fingerprint + ".cer");
    run({"openssl", "x509", "-in", pem, "-outform", "DER", "-out", der.string()});
    configuration->updateCurrentServerCertificateThumbprint(fingerprint);
  }

  std::filesystem::path toolPath() const { return root / (kAgentDirectory + "/zvxmlsectool"); }
  void installTool() {
    std::filesystem::create_directories(toolPath().parent_path());
    std::filesystem::copy_file(ZV_XMLSECTOOL, toolPath(),
                               std::filesystem::copy_options::overwrite_existing);
  }

  // Serves an item of the given type (a policy when `policyKind` is set), applicable or not.
  void serveItem(const zv::Uuid& id, const std::string& xml, const zv::ClientItemType& type,
                 bool applicable = false) {
    server->clientItems().put(
        {.itemId = id.uuidString(),
         .xml = xml,
         .typeId = type.id().uuidString(),
         .subtypeId =
             type.policyType() ? std::optional(type.policyType()->id().uuidString()) : std::nullopt,
         .applicable = applicable});
  }
  void servePolicy(const zv::Uuid& id, const std::string& xml, zv::AgentPolicyType::Kind kind) {
    serveItem(id, xml, zv::ClientItemType::agentPolicy(zv::AgentPolicyType(kind)), true);
  }

  // Stores the applicable policies as the server lists them and runs one policy cycle.
  zv::ClientItemManager::Result<void> synchroniseAndProcess() {
    if (auto updated = manager->updateApplicablePolicies(); !updated)
      return std::unexpected(updated.error());
    return manager->processApplicablePolicies();
  }

  std::optional<zv::ClientItem> stored(const zv::Uuid& id) {
    return manager->clientItemDatabase()->clientItem(id).value();
  }

  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      context.get_executor()};
  std::thread runner;
  std::shared_ptr<zv::AgentConfiguration> configuration;
  std::shared_ptr<RecordingEventProcessor> eventProcessor =
      std::make_shared<RecordingEventProcessor>();
  std::shared_ptr<RecordingServiceAccount> serviceAccount =
      std::make_shared<RecordingServiceAccount>();
  // Monday, 3 March 2025, 08:00 UTC, until a test moves it.
  zv::FixedScheduleEnvironment scheduleEnvironment{
      std::chrono::sys_days(std::chrono::year(2025) / 3 / 3) + std::chrono::hours(8),
      zv::TimeZone::fixedOffset(std::chrono::seconds(0))};
  std::shared_ptr<schedules_tests::ManualTimedTasks> timedTasks =
      std::make_shared<schedules_tests::ManualTimedTasks>(scheduleEnvironment);
  std::shared_ptr<platform::RecordingLaunchctl> launchctl =
      std::make_shared<platform::RecordingLaunchctl>(std::chrono::seconds(30));
  asio::thread_pool taskManagerThread{1};
  asio::thread_pool scheduledRuns{2};
  std::shared_ptr<zv::tasks::TaskManager> taskManager;
  // What makeManager() hands the store; a test may put others in their place.
  std::shared_ptr<zv::ScheduleUpdating> scheduleUpdating;
  std::shared_ptr<zv::ServiceAccountProvisioning> provisioning = serviceAccount;
  std::shared_ptr<zv::ClientItemManager> manager;
};

}  // namespace clientitems_tests
