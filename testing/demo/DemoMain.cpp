// The run script's driver: shows what the agent knows about this machine and its settings, read
// through the agent's own code, with its files inside the system root the script chose.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "base/config/identity/AgentIdentifier.h"
#include "base/config/identity/IOKitRegistry.h"
#include "base/config/identity/SystemConfig.h"
#include "base/config/names/Constants.h"
#include "base/config/settings/AgentConfiguration.h"
#include "platform/log/LogSystem.h"
#include "platform/root/SystemRoot.h"

namespace {

int printMachineFacts() {
  const zv::AgentIdentifier agent;
  fmt::print("System root:        {}\n", platform::SystemRoot::root().string());
  fmt::print("Agent identifier:   {}\n", agent.guidString());
  auto config = zv::SystemConfig::make();
  if (!config) {
    fmt::print("Machine facts:      {}\n", config.error().description());
    return 1;
  }
  fmt::print("Computer name:      {}\n", config->computerNameValue());
  fmt::print("Host name:          {}\n", config->hostname());
  fmt::print("Boot volume:        {}\n", config->bootVolumeName());
  fmt::print("Directory domain:   {}\n", config->domainNameValue().value_or("(none)"));
  auto serial = zv::IOKitRegistry::serialNumber();
  fmt::print("Serial number:      {}\n", serial ? *serial : serial.error().description());
  return 0;
}

// An installer's input file as a fresh installation leaves it, migrated into the agent
// configuration as the core daemon does at its first start.
int printSampleConfiguration() {
  namespace C = zv::Constants::File;
  const auto installer = platform::SystemRoot::resolve(C::agentConfig);
  std::filesystem::create_directories(installer.parent_path());
  std::ofstream(installer) << R"({"dkwBaseUrl": "https://localhost:8443/Console",
    "installCode": "DEMO-INSTALL-CODE", "platformId": "2F0B3A61-1C9E-4B7A-9A53-7E1D0C5B8A42"})";
  auto& configuration = zv::AgentConfiguration::shared();
  configuration.completeSetup();
  if (auto migrated = configuration.migrate(std::string(C::agentConfig), std::string(C::qelConfig),
                                            std::string(C::agentConfiguration));
      !migrated) {
    fmt::print("Configuration migration failed: {}\n", migrated.error().message());
    return 1;
  }
  fmt::print("\n");
  configuration.printDescription(std::cout);
  fmt::print(" clientItemsDatabasePath: {}\n",
             configuration.clientItemsDatabasePath().value_or("empty"));
  return 0;
}

}  // namespace

int main() {
  platform::LogSystem::setUpProgram({.programName = "zvdemo"});
  if (int status = printMachineFacts(); status != 0) return status;
  return printSampleConfiguration();
}
