/*
 * Prepares both inputs of a policy reload, a JSON configuration and rows for a client item
 * database, then runs the reload and reads back what it published. A test adds rows through
 * database(), calls reload() with the ids to enable, and compares sortedIds() or configPolicyId()
 * with what it expects. Rows alone change nothing in the set: a policy counts only once its id is
 * enabled and a reload has run. The helpers take a new snapshot of the current configuration at
 * each call, so they show the latest reload.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "enforcement/policy/config/QELConfigurator.h"
#include "enforcement/policy/config/QELCurrentConfig.h"
#include "enforcement/policy/contracts/tests/ContractFixtures.h"
#include "platform/files/AtomicFile.h"
#include "testing/support/ClientItemFixtureDatabase.h"
#include "testing/support/TestRoot.h"

// A system root with an agent configuration file and a client item database made with the
// sqlite3 program, read by a current configuration of the test's own.
class PolicySetFixture : public ::testing::Test {
 protected:
  using Item = testing_support::ClientItemFixtureDatabase::Item;
  static constexpr const char* kDatabase =
      "/Library/Application Support/Velmora/Agent/ClientItems/fixture._CIC2.db";
  static constexpr const char* kPolicyClientGuid = "d1ac38e2-3758-4aa0-a886-f306a8e0a993";
  static constexpr const char* kPolicySubType = "3b307399-b6ee-4605-9c2c-00e107293ac7";
  static constexpr const char* kConfigSubType = "D2472570-096B-47BB-AF85-953689AF6867";

  // Only the folder is made here; the database object waits for the first database() call.
  PolicySetFixture() { std::filesystem::create_directories((root / kDatabase).parent_path()); }

  testing_support::ClientItemFixtureDatabase& database() {
    // Built on first use and kept, so later calls add rows to the same database.
    if (!database_)
      database_ = std::make_unique<testing_support::ClientItemFixtureDatabase>(root / kDatabase);
    return *database_;
  }

  static Item policy(std::string id, std::string name, int priority, std::string body = "") {
    // The body follows the priority element: policy("P1", "one", 0) has just
    // <Priority>0</Priority> after its name.
    return {id, kPolicyClientGuid, kPolicySubType,
            policyXml(id, name, fmt::format("<Priority>{}</Priority>{}", priority, body))};
  }
  static std::string policyXml(std::string_view id, std::string_view name, std::string_view body) {
    // The arguments go in unescaped, so they must already be valid XML text.
    return fmt::format(
        "<ApplicationControlPolicyContract "
        "xmlns=\"http://schemas.velmora.com/dc/Agent/ClientItems/Contracts/\" "
        "xmlns:sdcac=\"http://schemas.velmora.com/dc/Agent/ClientItems/\" "
        "xmlns:a=\"http://schemas.velmora.com/dc/Arrays\"><sdcac:ItemId>{}</sdcac:ItemId>"
        "<sdcac:Name>{}</sdcac:Name>{}</ApplicationControlPolicyContract>",
        id, name, body);
  }
  static Item configPolicy(std::string id, int priority) {
    return {id, kPolicyClientGuid, kConfigSubType,
            contract_tests::itemWithId("ApplicationControlConfigPolicyContract", id,
                                       fmt::format("<Priority>{}</Priority>", priority))};
  }
  static Item item(std::string_view type, std::string id, std::string body = "") {
    return {id, contract_tests::clientGuidOf(type), "", contract_tests::itemWithId(type, id, body)};
  }

  // The configuration as the core daemon saves it: a new file renamed into place.
  void writeConfiguration(const nlohmann::json& configuration) {
    const auto file = root / std::string(qel::QELDefaultAgentConfigurationPath);
    std::filesystem::create_directories(file.parent_path());
    // ASSERT_TRUE returns from the enclosing function, which therefore has to be void.
    ASSERT_TRUE(platform::writeFileAtomically(file, configuration.dump(2)).has_value());
  }
  nlohmann::json configurationEnabling(const std::vector<std::string>& ids) const {
    // Each inner pair starts with a string, so nlohmann::json builds an object, not an array. A
    // test may erase or replace a key before writing it.
    return {{"agentId", "A0000000-0000-4000-8000-000000000001"},
            {"platformId", "B0000000-0000-4000-8000-000000000002"},
            {"baseUrl", "https://server.example/"},
            {"clientItemsDatabasePath", kDatabase},
            {"enabledPolicies", ids}};
  }
  bool reload(const std::vector<std::string>& enabled) {
    writeConfiguration(configurationEnabling(enabled));
    return configurator.reloadConfigData();
  }

  // Keeps the snapshot's own order, so comparing the result checks the sorting too.
  std::vector<std::string> sortedIds() const {
    std::vector<std::string> ids;
    for (const auto& policy : current.snapshot()->sortedApplicablePolicies)
      ids.push_back(policy->ItemId);
    return ids;
  }
  std::string configPolicyId() const {
    const auto held = current.snapshot()->configPolicy;
    return held ? held->ItemId : "none";
  }

  testing_support::TestRoot root;
  testing_support::LogCapture log;
  // Must stay above the configurator, which is constructed with it.
  qel::QELCurrentConfig current{{std::chrono::milliseconds(200), std::chrono::seconds(2)}};
  qel::QELConfigurator configurator{std::string(qel::QELDefaultAgentConfigurationPath), current};

 private:
  std::unique_ptr<testing_support::ClientItemFixtureDatabase> database_;
};
