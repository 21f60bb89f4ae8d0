/*
 * Starts the daemon and keeps its process alive. main() catches the stop signals, completes the
 * configuration and opens the file hash database from the platform id and the server's host. It
 * then bundles what requests share into one FileInventoryServices and hands that to an XPC
 * service. The event transport is left as a function that builds it on first use. Without a
 * database nothing is served, and the process only waits for its stop signal.
 */
#include "fileinventory/daemon/FileInventoryDaemon.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/config/names/MachServiceName.h"
#include "base/config/settings/TimingSettings.h"
#include "base/config/util/Url.h"
#include "base/server/events/EventTransport.h"
#include "base/server/transport/SessionManager.h"
#include "fileinventory/FileInventoryLog.h"
#include "fileinventory/discovery/ResourceDiscoveryCommand.h"
#include "platform/log/LogSystem.h"
#include "platform/process/TerminationSignals.h"
#include "platform/root/SystemRoot.h"

namespace zv::fileinventory {
namespace {

// The static local is built at the first call, which C++ makes thread-safe, and callers share it
// by reference.
const platform::Logger& daemonLogger() {
  static const platform::Logger logger = fileInventoryLogger(LogCategory::daemon);
  return logger;
}

// The process's one transport, made on first use.
std::function<std::shared_ptr<const EventTransporter>()> lazyEventTransport(
    const AgentConfiguration& configuration) {
  // A std::function must be copyable, but a once_flag is not. The flag and the transport therefore
  // sit behind a shared_ptr, and copies of the returned function share one flag and one transport.
  struct Lazy {
    std::once_flag made;
    std::shared_ptr<const EventTransporter> transport;
  };
  auto lazy = std::make_shared<Lazy>();
  // The configuration is captured by reference, so it must outlive each copy of this function.
  return [lazy, &configuration] {
    std::call_once(lazy->made, [&] {
      lazy->transport = EventTransport::makeOrExit(configuration, daemonLogger());
    });
    return lazy->transport;
  };
}

// A server that stops answering holds a discovery no longer than this; tests shorten it.
void applyServerStallTimeout() {
  // The settings are read, changed in one field and written back whole, so the other session
  // settings keep their values.
  auto settings = SessionManager::shared().settings();
  const auto stall = TimingSettings::seconds("serverStallTimeout", settings.stallTimeout);
  settings.stallTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(stall);
  SessionManager::shared().setSettings(std::move(settings));
}

// The stop signals are caught for a waiting thread, not delivered: a process that serves nothing
// waits for one all the same, or the service manager's stop would wait for its time-out.
[[noreturn]] void stayUntilStopped() {
  platform::waitForTerminationSignal();
  // _Exit runs no atexit handlers or static destructors, so buffered output is flushed by hand
  // first.
  std::fflush(nullptr);
  std::_Exit(EXIT_SUCCESS);
}

}  // namespace

FileInventoryDaemon::FileInventoryDaemon(std::shared_ptr<const FileInventoryServices> services,
                                         FileInventoryXPCInterface::ResourceDiscovery discovery)
    : Daemon(std::make_unique<XPCService>(
          MachServiceName::fileInventory(),
          std::static_pointer_cast<FileInventoryXPCProtocol>(
              std::make_shared<FileInventoryXPCInterface>(std::move(services),
                                                          std::move(discovery))),
          // Its callers, the core and event processing daemons, always run as root.
          defaultRequirement().withUid(0))) {}

// Each missing piece ends in its own error line and a null result, which main() takes as the sign
// not to serve.
std::shared_ptr<FileHashDatabase> FileInventoryDaemon::makeFileHashDatabase(
    const AgentConfiguration& configuration) {
  const auto& logger = daemonLogger();
  const auto platformId = configuration.platformId();
  if (!platformId) {
    logger.error(
        "Cannot construct file hash database: Platform ID not specified in agent configuration");
    return nullptr;
  }
  const auto baseUrl = configuration.baseUrl();
  if (!baseUrl) {
    logger.error(
        "Cannot construct file hash database: Could not obtain server name from agent "
        "configuration\n({})",
        "baseUrl = <empty>");
    return nullptr;
  }
  const auto url = Url::parse(*baseUrl);
  // A URL that doesn't parse and one without a host both become an empty string here, so one check
  // covers the two cases.
  const auto host = url ? url->host() : std::string();
  if (host.empty()) {
    logger.error(
        "Cannot construct file hash database: Could not obtain server name from agent "
        "configuration\n(baseUrl = {})",
        *baseUrl);
    return nullptr;
  }
  auto database = FileHashDatabase::open(
      *platformId, host, platform::SystemRoot::resolve(configuration.agentDirectory()));
  if (!database) {
    logger.error("Cannot open file hash database (error: {})", database.error().description());
    return nullptr;
  }
  return std::move(*database);
}

void FileInventoryDaemon::main() {
  // This comes before the other start-up steps because stayUntilStopped() depends on the signals
  // being caught already.
  platform::catchTerminationSignals();
  const auto& logger = daemonLogger();
  logger.debug("Getting agent configuration...");
  auto& configuration = AgentConfiguration::shared();
  // Set-up has to be complete before makeFileHashDatabase() reads the platform id and base URL.
  configuration.completeSetup();
  logger.debug("Got agent configuration");
  auto database = makeFileHashDatabase(configuration);
  if (!database) {
    // The process stays: a new one started by the service manager tries again.
    logger.fault("File inventory cannot proceed (no file hash database); exiting");
    stayUntilStopped();
  }
  auto services = std::make_shared<const FileInventoryServices>(FileInventoryServices{
      configuration, std::move(database),
      HashAlgorithmProvider(configuration.inventoryHashAlgorithms()),
      platform::makeSystemVolumeService(), lazyEventTransport(configuration),
      [](const platform::Logger& commandLogger) {
        return FileInventoryResolver::coreDaemonLookup(commandLogger);
      },
      [&configuration] { return FileInventoryClientRequest::make(configuration); }});
  // The stall time-out is set before the service starts, so the first request already runs with
  // it.
  applyServerStallTimeout();
  // The daemon is allocated once and never deleted, so it lives until the process ends.
  static FileInventoryDaemon* daemon = new FileInventoryDaemon(
      std::move(services), [](const FileInventoryServices& services, Uuid policyId) {
        ResourceDiscoveryCommand(services, policyId).run();
      });
  // A failed start ends the process with status 1, unlike a missing database, which leaves it
  // waiting.
  if (auto started = daemon->start(); !started) {
    logger.fault("The service could not start: {}", started.error().description);
    std::fputs("zvfileinventoryd: start failed\n", stderr);
    std::fflush(nullptr);
    std::_Exit(1);
  }
  platform::LogSystem::startCompleted();
  daemon->serveUntilStopped();
}

}  // namespace zv::fileinventory
