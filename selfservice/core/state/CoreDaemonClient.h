#pragma once

#include <asio/post.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/config/names/MachServiceName.h"
#include "base/config/xpc/AuthorizationRefusal.h"
#include "base/config/xpc/CoreXPCProtocol.h"
#include "base/config/xpc/RemoteXPCService.h"
#include "selfservice/core/state/MainExecutor.h"

namespace wrenfield {

// The application's calls to the core daemon. Each call opens a connection of its own, off the
// main executor, and is awaited without a time limit; its reply, or the connection's error,
// comes back on the main executor. A call made with an authorization token first presents the
// token on that same connection (presentAuthorization:reply:), and a refusal of the token is
// that call's failure: the operation itself is then never sent.
class CoreDaemonClient {
 public:
  using Proxy = platform::XpcRemoteProxy;
  template <typename T>
  using Completion = std::function<void(zv::XPCResult<T>)>;

  explicit CoreDaemonClient(MainExecutor main) : main_(std::move(main)) {}

  // `body` makes the one call on the proxy with the reply it is given, for example
  //   client.call<bool>(token, [](auto& proxy, auto reply) {
  //     proxy.call(&zv::CoreXPCProtocol::sendEvents, reply); }, done);
  template <typename T, typename Body>
  void call(std::optional<std::string> token, Body body, Completion<T> completion) const {
    asio::post(
        backgroundExecutor(), [main = main_, token = std::move(token), body = std::move(body),
                               completion = std::move(completion)]() mutable {
          auto deliver = [main, completion = std::move(completion)](zv::XPCResult<T> result) {
            asio::post(main, [completion, result = std::move(result)]() mutable {
              completion(std::move(result));
            });
          };
          const auto service =
              zv::RemoteXPCService<zv::CoreXPCProtocol>::connect(zv::MachServiceName::core());
          auto operation = [service, body = std::move(body), deliver]() mutable {
            service.template withValueCompletion<T>(std::move(body), std::move(deliver));
          };
          if (!token) return operation();
          service.template withValueCompletion<bool>(
              [token = std::move(*token)](Proxy& proxy, platform::XpcReply<bool> reply) {
                proxy.call(&zv::CoreXPCProtocol::presentAuthorization, token, reply);
              },
              [operation = std::move(operation), deliver](zv::XPCResult<bool> granted) mutable {
                if (granted && *granted) return operation();
                deliver(std::unexpected(granted ? zv::authorizationDenial() : granted.error()));
              });
        });
  }

 private:
  MainExecutor main_;
};

}  // namespace wrenfield
