/*
 * Builds the two XPC services of the core daemon and starts and stops them in a fixed order. Both
 * exported objects are made from one set of services taken from the container. The core service
 * goes to the base class, which drives it, while the client service stays here and is handled
 * first on start and on stop.
 */
#include "zvcored/core/CoreDaemon.h"

#include "base/config/names/Constants.h"
#include "base/config/names/MachServiceName.h"
#include "base/security/CredentialCheckLimiter.h"
#include "base/security/HelperCredentialCheck.h"
#include "platform/authorization/linux/PlistAuthorizationDatabase.h"
#include "zvcored/xpc/ClientXPCInterface.h"
#include "zvcored/xpc/ClientXPCService.h"
#include "zvcored/xpc/CoreXPCInterface.h"
#include "zvcored/xpc/CoreXPCService.h"

namespace zv {

// Both sockets take connections from every user (the self-service application and the
// per-user application call as their user); the caller check does the gating.
CoreDaemon::Listeners CoreDaemon::makeListeners() {
  const auto services = CoreXPCServices::fromContainer();
  const std::string subsystem(Constants::ZVCore::bundleID);
  auto authority = std::make_shared<AuthorizationAuthority>(
      std::make_shared<CredentialCheckLimiter>(std::make_shared<HelperCredentialCheck>(subsystem),
                                               subsystem),
      std::make_shared<platform::PlistAuthorizationDatabase>());
  auto core = std::make_unique<CoreXPCService>(
      std::static_pointer_cast<CoreXPCProtocol>(std::make_shared<CoreXPCInterface>(services)),
      std::move(authority), defaultRequirement());
  auto client = std::make_unique<ClientXPCService>(
      std::static_pointer_cast<ClientXPCProtocol>(std::make_shared<ClientXPCInterface>(services)),
      defaultRequirement());
  return {std::move(core), std::move(client)};
}

// The pair has to exist before the base class is constructed, since the base takes its first half;
// delegating to the second constructor lets one call build both.
CoreDaemon::CoreDaemon() : CoreDaemon(makeListeners()) {}

CoreDaemon::CoreDaemon(Listeners listeners)
    : Daemon(std::move(listeners.first)), clientXpcService_(std::move(listeners.second)) {}

std::expected<void, platform::XpcError> CoreDaemon::start() {
  // A client service that fails to start ends the start-up here with its error, and the core
  // service is then not started.
  if (clientXpcService_)
    if (auto started = clientXpcService_->start(); !started) return started;
  return Daemon::start();
}

void CoreDaemon::stopListening() {
  if (clientXpcService_) clientXpcService_->stop();
  Daemon::stopListening();
}

}  // namespace zv
