#pragma once

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <mutex>
#include <thread>

#include "base/config/names/Constants.h"
#include "base/server/catalogues/AgentPolicyType.h"
#include "base/server/catalogues/ClientItemType.h"
#include "base/server/transport/tests/ServerTestFixture.h"
#include "platform/log/LogSystem.h"
#include "platform/process/CommandRunner.h"
#include "platform/root/SystemRoot.h"
#include "testing/support/Locations.h"
#include "zvcored/clientitems/ClientItemManager.h"
#include "zvcored/core/StandInTaskManager.h"
#include "zvcored/server/CoreClientRequest.h"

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
    manager = makeManager();
  }

  void TearDown() override {
    manager.reset();
    work.reset();
    runner.join();
    ServerTestFixture::TearDown();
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
  std::shared_ptr<zv::StandInTaskManager> taskManager = std::make_shared<zv::StandInTaskManager>();
  std::shared_ptr<RecordingServiceAccount> serviceAccount =
      std::make_shared<RecordingServiceAccount>();
  // What makeManager() hands the store; a test may put others in their place.
  std::shared_ptr<zv::ScheduleUpdating> scheduleUpdating = taskManager;
  std::shared_ptr<zv::ServiceAccountProvisioning> provisioning = serviceAccount;
  std::shared_ptr<zv::ClientItemManager> manager;
};

}  // namespace clientitems_tests
