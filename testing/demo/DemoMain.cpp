// The run script's driver: shows what the agent knows about this machine, read through the
// agent's own code, with its files inside the system root the script chose.
#include <fmt/format.h>

#include "base/config/identity/AgentIdentifier.h"
#include "base/config/identity/IOKitRegistry.h"
#include "base/config/identity/SystemConfig.h"
#include "platform/log/LogSystem.h"
#include "platform/root/SystemRoot.h"

int main() {
  platform::LogSystem::setUpProgram({.programName = "zvdemo"});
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
