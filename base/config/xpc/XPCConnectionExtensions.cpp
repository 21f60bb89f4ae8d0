/*
 * Opens client connections to system-scope services, and makes proxies whose connection errors are
 * printed and passed on as a release of the waiting party. The interface is set before the
 * connection is resumed, so it is in place when traffic begins.
 */
#include "base/config/xpc/XPCConnectionExtensions.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>

namespace zv {

std::shared_ptr<platform::XpcConnection> makeServiceConnection(const std::string& machServiceName,
                                                               platform::XpcInterface interface) {
  auto connection =
      platform::XpcConnection::toService(machServiceName, platform::XpcServiceScope::system);
  connection->setRemoteInterface(std::move(interface));
  connection->resume();
  return connection;
}

platform::XpcRemoteProxy remoteProxyReportingErrors(
    const std::shared_ptr<platform::XpcConnection>& connection, std::function<void()> release) {
  const std::string name =
      connection->serviceName().empty() ? std::string("<unknown>") : connection->serviceName();
  // Copies of the handler share this flag: if two calls fail, both errors are printed but only the
  // first releases the waiting party.
  auto released = std::make_shared<std::atomic<bool>>(false);
  return connection->remoteObjectProxy(
      [name, release = std::move(release), released](const platform::XpcError& error) {
        fmt::print("Error connecting to service {}: {}\n", name, error.description);
        std::fflush(stdout);
        if (!released->exchange(true) && release) release();
      });
}

}  // namespace zv
