#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/config/names/MachServiceName.h"
#include "base/config/xpc/RemoteXPCService.h"
#include "platform/xpc/XpcConnection.h"
#include "platform/xpc/XpcRemoteProxy.h"

namespace zv {

// For clients written without RemoteXPCService.

// A resumed connection to a root daemon's service with the given remote interface.
std::shared_ptr<platform::XpcConnection> makeServiceConnection(const std::string& machServiceName,
                                                               platform::XpcInterface interface);

template <typename P>
std::shared_ptr<platform::XpcConnection> makeServiceConnection(
    const MachServiceName& machServiceName) {
  return makeServiceConnection(machServiceName.rawValue, platform::XpcInterface::of<P>());
}

// The single-value bridge on any connection whose remote interface is P's.
template <typename P, typename T, typename Body, typename Token = const asio::use_future_t<>&>
auto withValueCompletion(std::shared_ptr<platform::XpcConnection> connection, Body body,
                         Token&& token = asio::use_future,
                         std::source_location where = std::source_location::current()) {
  return RemoteXPCService<P>::borrowing(std::move(connection))
      .template withValueCompletion<T>(std::move(body), std::forward<Token>(token), where);
}

// A proxy that does not fail its calls: a connection error prints "Error connecting to service
// <name>: <description>" on standard output and then releases the waiting party once (leaves
// its group, performs its work item).
platform::XpcRemoteProxy remoteProxyReportingErrors(
    const std::shared_ptr<platform::XpcConnection>& connection, std::function<void()> release);

}  // namespace zv
