#pragma once

#include <functional>
#include <memory>

#include "platform/xpc/XpcRemoteProxy.h"

namespace qel {
class QELXPCConnection;
}

namespace authplugin {

// One request to the enforcement service's control service on a fresh, validated connection.
// The connection stays open until the returned value is dropped, so a reply can come back.
// Nothing when the service cannot be reached or does not validate within its time limit.
std::shared_ptr<qel::QELXPCConnection> sendControlRequest(
    const std::function<void(const platform::XpcRemoteProxy&)>& send);
// A call without a reply, written before the connection is closed again; false when the service
// could not be reached.
bool sendControlNotice(const std::function<void(const platform::XpcRemoteProxy&)>& send);

}  // namespace authplugin
