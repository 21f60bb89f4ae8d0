#pragma once

#include <expected>
#include <memory>
#include <utility>

#include "base/config/xpc/Daemon.h"
#include "base/config/xpc/XPCService.h"

namespace zv {

// The core daemon's two listeners: the core service, which the frame holds and drives, and the
// core client service for the enforcement family.
class CoreDaemon : public Daemon {
 public:
  // Builds the core listener, then the core client listener, with their exported objects.
  CoreDaemon();

  // The client listener first, then the frame with the core listener.
  std::expected<void, platform::XpcError> start() override;
  // The client listener, then the core listener.
  void stopListening() override;

  XPCService& zvagentctlXpcService() const { return *xpcService(); }
  XPCService* clientXpcService() const { return clientXpcService_.get(); }

 private:
  using Listeners = std::pair<std::unique_ptr<XPCService>, std::unique_ptr<XPCService>>;
  explicit CoreDaemon(Listeners listeners);
  static Listeners makeListeners();

  std::unique_ptr<XPCService> clientXpcService_;
};

}  // namespace zv
