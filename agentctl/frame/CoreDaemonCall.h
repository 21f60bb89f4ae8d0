#pragma once

#include <optional>
#include <string>
#include <utility>

#include "agentctl/frame/PrivilegeCheck.h"
#include "agentctl/frame/ToolErrors.h"

namespace zv::agentctl {

// One command's connection to the core daemon: the one its authorization was granted on, or a
// fresh one. Each call waits for its reply without a time limit; a connection error ends the
// command with its description (CommandError).
class CoreDaemonCall {
 public:
  explicit CoreDaemonCall(const std::optional<Authorization>& authorization = std::nullopt);

  // Calls one operation whose reply is a single value T.
  template <typename T, typename Member, typename... Arguments>
  T call(Member member, Arguments&&... arguments) const {
    auto result = service_
                      .withValueCompletion<T>([&](auto& proxy, auto reply) {
                        proxy.call(member, std::forward<Arguments>(arguments)..., reply);
                      })
                      .get();
    if (!result) throw CommandError(result.error().description);
    return std::move(*result);
  }

  // The same, giving the connection's error back instead of throwing it.
  template <typename T, typename Member, typename... Arguments>
  XPCResult<T> tryCall(Member member, Arguments&&... arguments) const {
    return service_
        .withValueCompletion<T>([&](auto& proxy, auto reply) {
          proxy.call(member, std::forward<Arguments>(arguments)..., reply);
        })
        .get();
  }

 private:
  RemoteXPCService<CoreXPCProtocol> service_;
};

}  // namespace zv::agentctl
