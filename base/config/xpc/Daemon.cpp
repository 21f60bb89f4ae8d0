#include "base/config/xpc/Daemon.h"

#include <cstdio>
#include <cstdlib>

#include "platform/codesign/CodeObject.h"
#include "platform/process/TerminationSignals.h"

namespace zv {

Daemon::Daemon(std::unique_ptr<XPCService> xpcService) : xpcService_(std::move(xpcService)) {}

std::expected<void, platform::XpcError> Daemon::start() {
  platform::protectAgentProcess();
  logger_.info("Starting {} ({}): v{}.", appInfo_.appName(), appInfo_.bundleIdentifier(),
               appInfo_.version());
  if (!xpcService_) return {};
  auto started = xpcService_->resumeListener();
  if (!started) return started;
  logger_.debug("Waiting for connections...");
  return {};
}

void Daemon::stopListening() {
  if (xpcService_) xpcService_->stop();
}

void Daemon::serveUntilStopped() {
  const int signal = platform::waitForTerminationSignal();
  logger_.info("Received signal {}.", signal);
  stop();
}

void Daemon::stop() {
  logger_.info("Stopping {}...", appInfo_.appName());
  stopListening();
  // The connection threads keep running until the very end, so the process ends without
  // running destructors under their feet.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace zv
