#include "agentctl/frame/CoreDaemonCall.h"

#include "base/config/names/MachServiceName.h"

namespace zv::agentctl {

CoreDaemonCall::CoreDaemonCall(const std::optional<Authorization>& authorization)
    : service_(RemoteXPCService<CoreXPCProtocol>::connect(MachServiceName::core())) {
  if (authorization) call<bool>(&CoreXPCProtocol::presentAuthorization, authorization->token);
}

}  // namespace zv::agentctl
