#include "zvcored/core/ZVCoreDaemon.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include "base/config/identity/IOKitRegistry.h"
#include "base/config/identity/MachineIdentityRecord.h"
#include "base/config/names/Constants.h"
#include "base/config/settings/AgentConfiguration.h"
#include "base/config/settings/TimingSettings.h"
#include "base/config/util/Uuid.h"
#include "base/security/AccountSecurityIdentifiers.h"
#include "base/security/SecurityUtilities.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/FileLock.h"
#include "platform/keychain/linux/KeychainFolder.h"
#include "platform/keychain/linux/LinuxKeychainServices.h"
#include "platform/log/LogSystem.h"
#include "platform/root/SystemRoot.h"
#include "zvcored/clientitems/ClientItemManager.h"
#include "zvcored/core/CertificateUtilities.h"
#include "zvcored/core/ConfigurationFileGuard.h"
#include "zvcored/core/CoreRuntime.h"
#include "zvcored/core/CoreServices.h"
#include "zvcored/core/EventProcessor.h"
#include "zvcored/registration/RegistrationManager.h"
#include "zvcored/server/CoreClientRequesting.h"
#include "zvcored/tasks/polling/TaskPolling.h"
#include "zvcored/tasks/schedules/TaskManager.h"

namespace zv {
namespace {

constexpr std::string_view kBootstrapFailure = "Unable to bootstrap with agent certificate: ";
// How long a stop waits for the work under way (a registration, a synchronisation) to finish;
// the service manager's own limit is longer.
constexpr std::string_view kStopLimitSetting = "orderlyStopLimit";
constexpr std::chrono::duration<double> kStopLimit{30};
// More identities than this under one label means the key store does not let them go.
constexpr int kMaxIdentityDeletions = 64;

std::filesystem::path certificatesDirectory() {
  return platform::SystemRoot::resolve(Constants::Directory::defaultAgentDirectoryPath) /
         "Certificates";
}

using BootstrapError = ZVCoreDaemon::BootstrapError;

// Every identity under the agent id goes, so that creation starts from nothing.
std::expected<void, BootstrapError> deleteIdentities(const std::string& agentId) {
  for (int deleted = 0; deleted < kMaxIdentityDeletions; ++deleted) {
    const auto identity = SecurityUtilities::findIdentityWithLabel(agentId);
    if (!identity) return std::unexpected(BootstrapError{identity.error().description(), true});
    if (!*identity) return {};
    if (auto removed = (*identity)->deleteFromKeychain(); !removed)
      return std::unexpected(BootstrapError{removed.error().description()});
  }
  return std::unexpected(
      BootstrapError{"The identities labelled " + agentId + " could not all be deleted."});
}

std::expected<void, BootstrapError> described(
    std::expected<void, CertificateUtilities::Error> result) {
  if (!result)
    return std::unexpected(
        BootstrapError{result.error().description(),
                       std::holds_alternative<CertificateUtilities::Error::CertificateUnreadable>(
                           result.error().value())});
  return {};
}

}  // namespace

const platform::Logger& ZVCoreDaemon::logger() {
  static const platform::Logger instance{std::string(Constants::ZVCore::bundleID), "core"};
  return instance;
}

CoreDaemon& ZVCoreDaemon::core() {
  static CoreDaemon* instance = new CoreDaemon();  // kept for the life of the process
  return *instance;
}

void ZVCoreDaemon::fatalError(const std::string& message) {
  // Logged (and, while it starts, on standard error); then an orderly end with a failure
  // status, which the service manager answers by starting it again later. Nothing dumps core.
  logger().fault("{}", message);
  endFailedStart();
}

void ZVCoreDaemon::endFailedStart() {
  std::fputs("zvcored: start failed\n", stderr);
  std::fflush(nullptr);
  std::_Exit(EXIT_FAILURE);
}

void ZVCoreDaemon::stopInOrder(int signal) {
  // On a thread of its own: a step that is finishing may still need the main loop.
  std::thread([signal] {
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
        TimingSettings::seconds(kStopLimitSetting, kStopLimit));
    logger().info("Received signal {}; stopping once the running work has finished...", signal);
    // Nobody is let in from now on, and the sockets go with the process.
    core().stopListening();
    const bool finished = CoreRuntime::stop(limit);
    if (finished)
      logger().info("Stopped.");
    else
      logger().error("Stopped after {} ms while work was still running.", limit.count());
    std::fflush(nullptr);
    std::_Exit(finished ? EXIT_SUCCESS : EXIT_FAILURE);
  }).detach();
}

void ZVCoreDaemon::recordMachineIdentity(const Uuid& platformUUID) {
  const auto machine = AccountSecurityIdentifiers::machineIdentifier(platformUUID.uuidString());
  if (!machine) {
    logger().error("Unable to record the machine's identifiers: {}", machine.error().description());
    return;
  }
  const MachineIdentityRecord record{platformUUID, machine->stringValue()};
  if (auto written = record.write(); !written)
    logger().error("Unable to record the machine's identifiers in {}: {}",
                   MachineIdentityRecord::path().string(), written.error().message());
}

void ZVCoreDaemon::stopUnreadable(const std::string& message) {
  // Making a new certificate now would lose the shared secret stored for the present one, and
  // the read may well succeed at the service manager's next start.
  logger().fault("{}; the certificate files and the key store are left as they are.", message);
  endFailedStart();
}

std::optional<std::chrono::system_clock::time_point> ZVCoreDaemon::fileModificationDate(
    const std::string& path) {
  struct stat info {};
  if (::stat(platform::SystemRoot::resolve(path).c_str(), &info) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) +
          std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

std::expected<void, ZVCoreDaemon::BootstrapError> ZVCoreDaemon::bootstrapCertificate(
    const std::filesystem::path& directory, const std::string& agentId) {
  const auto exists = CertificateUtilities::agentCertificateExists(directory, agentId);
  if (!exists) return described(std::unexpected(exists.error()));
  if (*exists) {
    logger().info("Setting permissions for the existing cert files...");
    return described(CertificateUtilities::setCertFilePermissions(directory));
  }
  const auto removed = CertificateUtilities::removeCertificateFiles(directory);
  if (!removed) return described(std::unexpected(removed.error()));
  if (*removed) logger().info("Removed the files of an unfinished agent certificate.");
  if (auto deleted = deleteIdentities(agentId); !deleted) return deleted;
  return described(CertificateUtilities::createAgentCertificate(
      directory, directory / std::string(CertificateUtilities::kConfigFileName), agentId));
}

// A second daemon on the same root would make its own certificate and identity over this
// one's, so the lock comes before anything is written, and is held for the life of the process.
void ZVCoreDaemon::takeSingleInstanceLock() {
  static std::optional<platform::FileLock> held;
  const auto folder = platform::SystemRoot::resolve(platform::SystemRoot::kSocketFolder);
  const auto file = folder / (std::string(Constants::ZVCore::daemonName) + ".lock");
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  auto lock = platform::FileLock::take(file, platform::FileLock::Wait::no);
  if (lock) {
    held = std::move(*lock);
    return;
  }
  const auto message =
      lock.error() == std::errc::operation_would_block
          ? fmt::format("Another zvcored already runs on this system (it holds {}).", file.string())
          : fmt::format("Unable to take the lock {}: {}", file.string(), lock.error().message());
  fatalError(message);
}

void ZVCoreDaemon::main() {
  takeSingleInstanceLock();
  // Caught from the first moment: a stop asked for during start-up comes once start-up is
  // done, and then lets the running steps finish.
  static asio::signal_set stopSignals(CoreRuntime::main(), SIGTERM, SIGINT);
  stopSignals.async_wait([](const std::error_code& error, int signal) {
    if (!error) stopInOrder(signal);
  });

  const auto platformUUID = IOKitRegistry::platformUUID();
  if (!platformUUID)
    fatalError(std::string(kBootstrapFailure) + platformUUID.error().description());
  const auto uuid = Uuid::parse(*platformUUID);
  if (!uuid) fatalError("Unable to obtain platform UUID as the agentId.");
  const std::string agentId = uuid->uuidString();
  recordMachineIdentity(*uuid);

  logger().info("Checking for agent certificate...");
  if (auto bootstrapped = bootstrapCertificate(certificatesDirectory(), agentId); !bootstrapped) {
    if (bootstrapped.error().unreadable) stopUnreadable(bootstrapped.error().description);
    fatalError(std::string(kBootstrapFailure) + bootstrapped.error().description);
  }

  auto& mainLoop = CoreRuntime::main();
  const auto keepRunning = asio::make_work_guard(mainLoop);
  asio::post(mainLoop, [] { startUp(); });
  for (;;) mainLoop.run();
}

void ZVCoreDaemon::updateConfigurationFiles() {
  namespace File = Constants::File;
  const std::string configuration(File::agentConfiguration);
  const std::string installer(File::agentConfig);
  const std::string legacy(File::qelConfig);
  auto& agentConfiguration =
      *coreContainer().resolve<AgentConfiguration>(CoreServiceKey::agentConfiguration);
  std::error_code ignored;
  if (!std::filesystem::exists(platform::SystemRoot::resolve(configuration), ignored)) {
    logger().info("Attempting to perform configuration migration...");
    if (auto migrated = agentConfiguration.migrate(installer, legacy, configuration); !migrated)
      logger().error("Configuration migration failed: {}", migrated.error().message());
    else if (*migrated)
      logger().info("Configuration migration complete.");
    else
      logger().warning(
          "Configuration migration found neither the installer's file nor the legacy settings; "
          "the configuration starts from its defaults, without a server to register with.");
    return;
  }
  if (!std::filesystem::exists(platform::SystemRoot::resolve(installer), ignored)) return;
  const auto configurationDate = fileModificationDate(configuration);
  const auto installerDate = fileModificationDate(installer);
  if (!configurationDate || !installerDate || !(*configurationDate < *installerDate)) return;
  logger().info(
      "Attempting to update the URL and install code after an install over an existing "
      "install...");
  if (agentConfiguration.setNewValuesOnInstall(installer))
    logger().info("URL and install code update complete.");
  else
    logger().error("URL and install code update failed.");
}

// Every folder the daemon saves files into as it starts and synchronises. The daemon is the
// System keychain's only writer, and the only one running (it holds its lock by now), so the
// key store's temporary files that name no writer, or their writer by its pid alone, are abandoned
// as well.
void ZVCoreDaemon::removeAbandonedSaves(const AgentConfiguration& configuration) {
  using Sweep = std::expected<std::size_t, std::error_code> (*)(const std::filesystem::path&);
  const Sweep saves = [](const std::filesystem::path& folder) {
    return platform::removeAbandonedTemporaryFiles(folder);
  };
  std::vector<std::pair<std::filesystem::path, Sweep>> folders{
      {platform::SystemRoot::resolve(Constants::Directory::defaultAgentDirectoryPath), saves},
      {certificatesDirectory(), saves},
      {MachineIdentityRecord::path().parent_path(), saves},
      {platform::LinuxKeychainServices::systemKeychainPath(),
       platform::KeychainFolder::removeAbandonedTemporaryFiles}};
  if (const auto store = configuration.clientItemsDatabasePath())
    folders.emplace_back(platform::SystemRoot::resolve(*store).parent_path(), saves);
  std::set<std::filesystem::path> swept;
  for (const auto& [folder, sweep] : folders) {
    if (!swept.insert(folder.lexically_normal()).second) continue;
    const auto removed = sweep(folder);
    if (!removed && removed.error() != std::errc::no_such_file_or_directory)
      logger().error("Unable to look for files of interrupted saves in {}: {}", folder.string(),
                     removed.error().message());
    else if (removed && *removed > 0)
      logger().info("Removed {} temporary files that interrupted saves left in {}.", *removed,
                    folder.string());
  }
}

void ZVCoreDaemon::startUp() {
  auto& container = coreContainer();
  const std::string configurationFile(Constants::File::agentConfiguration);
  // Before anything reads it: a damaged or lost file would leave the daemon without its server.
  AgentConfiguration::restoreFromGoodCopy(
      configurationFile,
      {std::string(Constants::File::agentConfig), std::string(Constants::File::qelConfig)});
  logger().info("Getting agent configuration...");
  const auto agentConfiguration =
      container.resolve<AgentConfiguration>(CoreServiceKey::agentConfiguration);
  agentConfiguration->completeSetup();
  logger().debug("Got agent configuration");
  removeAbandonedSaves(*agentConfiguration);
  updateConfigurationFiles();
  // Kept for the rest of the process.
  static const ConfigurationFileGuard configurationGuard(agentConfiguration, configurationFile);

  logger().info("Starting event processor manager...");
  container.resolve<EventProcessor>(CoreServiceKey::eventProcessor)->start();
  logger().info("Event processor started.");

  logger().info("Starting client item manager...");
  const auto clientItemManager =
      container.resolve<ClientItemManager>(CoreServiceKey::clientItemManager);
  clientItemManager->updateDatabaseIfNeeded();
  clientItemManager->start();
  logger().info("Client item manager started.");

  logger().info("Starting task manager...");
  container.resolve<tasks::TaskManager>(CoreServiceKey::taskManager);
  logger().info("Task manager started.");

  logger().info("Starting registration manager...");
  container.resolve<RegistrationManager>(CoreServiceKey::registrationManager)->start();
  logger().info("Registration manager started.");

  logger().info("Starting task polling...");
  // Kept for the rest of the process; commands run on its own thread, so a long script holds
  // up no other manager.
  static const auto taskPolling = tasks::TaskPolling::make(
      {.configuration = agentConfiguration,
       .clientRequests =
           *container.resolve<CoreClientRequestMaker>(CoreServiceKey::clientRequestMaker),
       .clientItems = clientItemManager,
       .commandFactory = container.resolve<tasks::CommandFactory>(CoreServiceKey::commandFactory)},
      CoreRuntime::ownThread());
  taskPolling->start();
  logger().info("Task polling started.");

  if (auto started = core().start(); !started) {
    logger().fault("Unable to start the XPC services: {}", started.error().description);
    endFailedStart();
  }
  platform::LogSystem::startCompleted();
}

}  // namespace zv
