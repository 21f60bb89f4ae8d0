/*
 * Chooses the service once, at construction, so the calls made through one object share a single
 * connection.
 */
#include "agentctl/frame/CoreDaemonCall.h"

#include "base/config/names/MachServiceName.h"

namespace zv::agentctl {

CoreDaemonCall::CoreDaemonCall(const std::optional<Authorization>& authorization)
    : service_(authorization
                   ? authorization->connection
                   : RemoteXPCService<CoreXPCProtocol>::connect(MachServiceName::core())) {}

}  // namespace zv::agentctl
