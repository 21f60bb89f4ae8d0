// The run script's driver: shows what the agent knows about this machine and its settings, read
// through the agent's own code, with its files inside the system root the script chose.
#include <fmt/format.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string_view>
#include <thread>

#include "base/config/identity/AgentIdentifier.h"
#include "base/config/identity/IOKitRegistry.h"
#include "base/config/identity/SystemConfig.h"
#include "base/config/names/Constants.h"
#include "base/config/settings/AgentConfiguration.h"
#include "base/config/xpc/ClientXPCProtocol.h"
#include "base/config/xpc/CoreXPCProtocol.h"
#include "base/config/xpc/RemoteXPCService.h"
#include "base/security/SecurityUtilities.h"
#include "platform/log/LogSystem.h"
#include "platform/root/SystemRoot.h"
#include "testing/demo/DemoEvent.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/InstalledAgentPrograms.h"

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

// The core daemon started in the root as its service manager would start it, asked over both
// of its services whether it answers, and stopped.
bool coreDaemonAnswers() {
  const auto core = zv::RemoteXPCService<zv::CoreXPCProtocol>::connect(zv::MachServiceName::core());
  const auto registered = core.withValueCompletion<bool>([](auto& proxy, auto completion) {
                                proxy.call(&zv::CoreXPCProtocol::isRegistered, completion);
                              })
                              .get();
  const auto client =
      zv::RemoteXPCService<zv::ClientXPCProtocol>::connect(zv::MachServiceName::coreClient());
  const auto token =
      client
          .withValueCompletion<std::optional<std::string>>([](auto& proxy, auto completion) {
            proxy.call(&zv::ClientXPCProtocol::retrieveBearerToken, completion);
          })
          .get();
  if (!registered || !token) return false;
  fmt::print("{} answers isRegistered: {}\n", zv::MachServiceName::core().rawValue, *registered);
  fmt::print("{} answers retrieveBearerToken: {}\n", zv::MachServiceName::coreClient().rawValue,
             token->value_or("(none)"));
  return true;
}

int showCoreDaemon(const std::string& program) {
  testing_support::ChildProcess daemon({program});
  bool answered = false;
  for (int attempt = 0; attempt < 200 && !answered; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    answered = coreDaemonAnswers();
  }
  const auto logFile = platform::SystemRoot::resolve("/var/log/velmora/zvcored.log");
  fmt::print("\nzvcored (pid {}) log, {}:\n", daemon.pid(), logFile.string());
  std::ifstream log(logFile);
  for (std::string line; std::getline(log, line);)
    if (line.find("[com.velmora.zv.co") != std::string::npos) fmt::print("  {}\n", line);
  if (!answered) {
    fmt::print("zvcored did not answer: {}\n", daemon.standardError());
    return 1;
  }
  const auto certificate =
      zv::SecurityUtilities::certificateFromPemFile(platform::SystemRoot::resolve(
          std::string(zv::Constants::Directory::defaultAgentDirectoryPath) +
          "/Certificates/SelfSigned.cer"));
  fmt::print("Agent certificate:  CN={}\n",
             certificate ? certificate->cn().value_or("?") : certificate.error().description());
  daemon.kill(SIGTERM);
  daemon.wait();
  fmt::print("zvcored stopped.\n");
  return 0;
}

}  // namespace

// With the argument "install-agents" it lays out the installed agents' programs and their
// property lists in the system root; with "core-daemon <zvcored>" it shows the core daemon serving;
// with "spool-event", one signed event spooled with the agent certificate the core daemon made;
// without arguments, the machine's facts and a sample configuration.
int main(int argc, char** argv) {
  platform::LogSystem::setUpProgram({.programName = "zvdemo"});
  if (argc == 3 && std::string_view(argv[1]) == "core-daemon") return showCoreDaemon(argv[2]);
  if (argc == 2 && std::string_view(argv[1]) == "spool-event") return demo::spoolSampleEvent();
  if (argc == 2 && std::string_view(argv[1]) == "install-agents") {
    testing_support::InstalledAgentPrograms::install(platform::SystemRoot::root());
    fmt::print("Installed agents laid out in {}\n",
               platform::SystemRoot::resolve(platform::SystemRoot::kInstallFolder).string());
    return 0;
  }
  if (int status = printMachineFacts(); status != 0) return status;
  return printSampleConfiguration();
}
