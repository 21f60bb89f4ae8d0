/*
 * Builds the process's one daemon object and runs its start-up in a fixed order: signals,
 * configuration, recovery, listening, readiness, serving. The constructor gives one interface
 * object both to the XPC service, as the protocol it serves, and to the daemon itself, so that
 * main can queue recovery on the very interface that later answers requests. The first shared()
 * call in main builds the daemon, after configuration setup is complete.
 */
#include "localsecurity/LocalSecurityDaemon.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/config/names/MachServiceName.h"
#include "base/config/settings/AgentConfiguration.h"
#include "localsecurity/LocalSecurityLog.h"
#include "localsecurity/LocalSecurityServices.h"
#include "platform/log/LogSystem.h"
#include "platform/process/TerminationSignals.h"
#include "platform/system/linux/ServiceManagerNotifier.h"

namespace zv::localsecurity {

LocalSecurityDaemon::LocalSecurityDaemon()
    : LocalSecurityDaemon(std::make_shared<LocalSecurityXPCInterface>(localSecurityContainer())) {}

// The pointer is copied into the base and moved only afterwards: bases are initialised before
// members, so the service never receives an emptied one.
LocalSecurityDaemon::LocalSecurityDaemon(std::shared_ptr<LocalSecurityXPCInterface> interface)
    : Daemon(std::make_unique<XPCService>(
          MachServiceName::localSecurity(),
          std::static_pointer_cast<LocalSecurityXPCProtocol>(interface),
          defaultRequirement().withUid(0))),
      interface_(std::move(interface)) {}

LocalSecurityDaemon& LocalSecurityDaemon::shared() {
  static auto* daemon = new LocalSecurityDaemon();  // never destroyed: it serves until the end
  return *daemon;
}

void LocalSecurityDaemon::main() {
  platform::catchTerminationSignals();
  const auto logger = localSecurityLogger(LogCategory::daemon);
  logger.debug("Getting agent configuration...");
  auto configuration = localSecurityContainer().resolve<AgentConfiguration>(
      LocalSecurityServiceKey::agentConfiguration);
  configuration->completeSetup();
  logger.debug("Got agent configuration");
  // Before any request can be queued behind it.
  shared().interface_->recoverUnreportedChanges();
  if (auto started = shared().start(); !started) {
    logger.fault("The service could not start: {}", started.error().description);
    std::fputs("zvlocalsecurityd: start failed\n", stderr);
    // _Exit runs no exit handlers or static destructors and may leave stdio buffers unwritten, so
    // they are flushed by hand first.
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
  }
  platform::LogSystem::startCompleted();
  // Its socket listens now: the service manager starts the core daemon, whose start asks for
  // the service account, only after this.
  platform::ServiceManagerNotifier::ready();
  shared().serveUntilStopped();
}

}  // namespace zv::localsecurity
