#pragma once

#include <chrono>
#include <expected>
#include <functional>

#include "base/config/names/MachServiceName.h"
#include "platform/xpc/XpcError.h"
#include "platform/xpc/XpcInterface.h"
#include "platform/xpc/XpcRemoteProxy.h"

namespace zv {

// Sends one message that has no reply to a root daemon's service, over a new connection of its
// own, without waiting for the daemon. Nothing can come back, so what the sender learns is
// this: a service that nothing serves, or whose socket refuses the connection, fails the send
// at once. Otherwise the message waits on the connection until the service has let the caller
// in, and the connection is kept that long, at most `grace`, then released; `lost` hears of an
// end the sender did not cause within that time (the service refused the caller or went away
// before the message could go). A message written whole to the service that let the caller in
// has gone: the service closing the connection afterwards loses nothing.
class OneWayMessage {
 public:
  using Write = std::function<void(platform::XpcRemoteProxy& proxy)>;
  using Lost = std::function<void(const platform::XpcError& error)>;

  static std::expected<void, platform::XpcError> send(const MachServiceName& service,
                                                      platform::XpcInterface remoteInterface,
                                                      const Write& write,
                                                      std::chrono::duration<double> grace,
                                                      Lost lost = {});

  template <typename P>
  static std::expected<void, platform::XpcError> send(const MachServiceName& service,
                                                      const Write& write,
                                                      std::chrono::duration<double> grace,
                                                      Lost lost = {}) {
    return send(service, platform::XpcInterface::of<P>(), write, grace, std::move(lost));
  }
};

}  // namespace zv
