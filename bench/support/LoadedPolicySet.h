#pragma once

// The shared policy set of the benchmarks (testing/support/MixedPolicySet) in a system root of
// its own, loaded as the enforcement service loads it.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "enforcement/policy/config/QELConfigurator.h"
#include "enforcement/policy/config/QELCurrentConfig.h"
#include "platform/root/SystemRoot.h"
#include "testing/support/ClientItemFixtureDatabase.h"
#include "testing/support/MixedPolicySet.h"
#include "testing/support/TempDir.h"

namespace bench {

struct LoadedPolicySet {
  testing_support::TempDir folder;
  std::unique_ptr<qel::QELCurrentConfig> config;
  // How long the configuration's reload took: the agent's own load of the set, without the
  // fixture's writing of the database.
  double loadSeconds = 0;

  // `count` policies, none matching; the folder becomes the process's system root. Ends the
  // process when the set does not load whole.
  static std::unique_ptr<LoadedPolicySet> load(int count, bool forAllProcesses = false) {
    static constexpr const char* kDatabase =
        "/Library/Application Support/Velmora/Agent/ClientItems/bench.db";
    auto set = std::make_unique<LoadedPolicySet>();
    platform::SystemRoot::setRootForTesting(set->folder.path());
    const auto database = platform::SystemRoot::resolve(kDatabase);
    std::filesystem::create_directories(database.parent_path());
    testing_support::ClientItemFixtureDatabase fixture(database);
    const auto policies = testing_support::MixedPolicySet::make(count, forAllProcesses);
    fixture.add(policies.items);
    const auto configuration =
        platform::SystemRoot::resolve(std::string(qel::QELDefaultAgentConfigurationPath));
    std::filesystem::create_directories(configuration.parent_path());
    std::ofstream(configuration) << nlohmann::json{
        {"agentId", "A0000000-0000-4000-8000-000000000001"},
        {"clientItemsDatabasePath", kDatabase},
        {"enabledPolicies",
         policies.policyIds}}.dump();
    set->config = std::make_unique<qel::QELCurrentConfig>(qel::QELCurrentConfig::Options{
        std::chrono::milliseconds(5000), std::chrono::milliseconds(1)});
    qel::QELConfigurator configurator(std::string(qel::QELDefaultAgentConfigurationPath),
                                      *set->config);
    const auto start = std::chrono::steady_clock::now();
    const bool loaded = configurator.reloadConfigData();
    set->loadSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!loaded || set->config->snapshot()->sortedApplicablePolicies.size() !=
                       static_cast<std::size_t>(count)) {
      std::fprintf(stderr, "the set of %d policies did not load\n", count);
      std::exit(1);
    }
    return set;
  }
};

}  // namespace bench
