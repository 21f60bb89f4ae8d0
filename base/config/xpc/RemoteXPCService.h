#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <source_location>

#include "base/config/log/LogCategories.h"
#include "base/config/names/MachServiceName.h"
#include "base/config/xpc/RemoteXPCServiceError.h"
#include "platform/log/Logger.h"
#include "platform/xpc/XpcCoder.h"
#include "platform/xpc/XpcConnection.h"
#include "platform/xpc/XpcRemoteProxy.h"

namespace zv {

template <typename T>
using XPCResult = std::expected<T, platform::XpcError>;

namespace remote_xpc_detail {

// Finishes one call exactly once, whichever of the body's result and the connection's error comes
// first. The loser is dropped quietly: a connection may fail after the body has already given
// its result. Only the body resuming twice is a programming error in the caller, and is logged.
template <typename T>
class CallState {
 public:
  CallState(std::function<void(XPCResult<T>)> deliver, std::source_location where)
      : deliver_(std::move(deliver)), where_(where) {}

  void finish(XPCResult<T> result) {
    if (bodyFinished_.exchange(true)) {
      commonLogger(LogCategory::xpcService)
          .fault("A continuation of {} was resumed more than once.", where_.function_name());
      return;
    }
    deliverOnce(std::move(result));
  }

  void connectionFailed(platform::XpcError error) {
    deliverOnce(std::unexpected(std::move(error)));
  }

 private:
  void deliverOnce(XPCResult<T> result) {
    if (done_.exchange(true)) return;
    auto deliver = std::move(deliver_);
    deliver(std::move(result));
  }

  std::function<void(XPCResult<T>)> deliver_;
  std::source_location where_;
  std::atomic<bool> bodyFinished_{false};
  std::atomic<bool> done_{false};
};

// Invalidates the connection once no client value and no call under way holds it, unless the
// connection is only borrowed from its owner.
struct Lease {
  std::shared_ptr<platform::XpcConnection> connection;
  bool owned = true;
  ~Lease() {
    if (connection && owned) connection->invalidate();
  }
};

}  // namespace remote_xpc_detail

// The continuation of withContinuation(): the body resumes it once with a value or an error.
template <typename T>
class RemoteXPCContinuation {
 public:
  explicit RemoteXPCContinuation(std::shared_ptr<remote_xpc_detail::CallState<T>> state)
      : state_(std::move(state)) {}
  void resume(XPCResult<T> result) const { state_->finish(std::move(result)); }

 private:
  std::shared_ptr<remote_xpc_detail::CallState<T>> state_;
};

// A typed client of one service whose remote side exports the protocol P. Each bridge turns one
// message with a reply into one asynchronous operation that gives the reply's value or fails.
// The completion token says how the result comes back: a future by default, a callback, a
// callback bound to the caller's strand (its isolation), or a coroutine. Copies share the
// connection; it ends with invalidate(), or once the last copy and the last call are gone.
template <typename P>
class RemoteXPCService {
 public:
  using Proxy = platform::XpcRemoteProxy;

  // Wraps a connection that has no remote interface yet and gives it P's. The caller resumes it.
  RemoteXPCService(std::shared_ptr<platform::XpcConnection> connection,
                   platform::XpcInterface remoteInterface)
      : lease_(std::make_shared<remote_xpc_detail::Lease>()) {
    connection->setRemoteInterface(std::move(remoteInterface));
    lease_->connection = std::move(connection);
  }

  // A new, resumed connection to a root daemon's service: nothing is cached or reused.
  static RemoteXPCService connect(const MachServiceName& machServiceName) {
    auto connection = platform::XpcConnection::toService(machServiceName.rawValue,
                                                         platform::XpcServiceScope::system);
    RemoteXPCService service(connection, platform::XpcInterface::of<P>());
    connection->resume();
    return service;
  }

  // Calls through a connection that its owner keeps and configured itself; the client neither
  // changes nor ends it.
  static RemoteXPCService borrowing(std::shared_ptr<platform::XpcConnection> connection) {
    return RemoteXPCService(std::move(connection));
  }

  const std::shared_ptr<platform::XpcConnection>& connection() const { return lease_->connection; }
  void invalidate() const { lease_->connection->invalidate(); }

  // The body resumes the continuation itself.
  template <typename T, typename Body, typename Token = const asio::use_future_t<>&>
  auto withContinuation(Body body, Token&& token = asio::use_future,
                        std::source_location where = std::source_location::current()) const {
    return bridge<T>(std::forward<Token>(token), where,
                     [body = std::move(body)](Proxy& proxy, auto state) mutable {
                       body(proxy, RemoteXPCContinuation<T>(state));
                     });
  }

  // Completes as soon as the body returns; fails with the body's own error.
  template <typename Body, typename Token = const asio::use_future_t<>&>
  auto withService(Body body, Token&& token = asio::use_future,
                   std::source_location where = std::source_location::current()) const {
    return bridge<void>(
        std::forward<Token>(token), where,
        [body = std::move(body)](Proxy& proxy, auto state) mutable { state->finish(body(proxy)); });
  }

  template <typename T, typename Body, typename Token = const asio::use_future_t<>&>
  auto withValueCompletion(Body body, Token&& token = asio::use_future,
                           std::source_location where = std::source_location::current()) const {
    return bridge<T>(
        std::forward<Token>(token), where,
        [body = std::move(body)](Proxy& proxy, auto state) mutable {
          body(proxy, platform::XpcReply<T>([state](T value) { state->finish(std::move(value)); }));
        });
  }

  // The error wins when both come; neither is the missing-both-value-and-error error.
  template <typename T, typename Body, typename Token = const asio::use_future_t<>&>
  auto withValueErrorCompletion(
      Body body, Token&& token = asio::use_future,
      std::source_location where = std::source_location::current()) const {
    return bridge<T>(
        std::forward<Token>(token), where,
        [body = std::move(body)](Proxy& proxy, auto state) mutable {
          body(proxy, platform::XpcReply<std::optional<T>, std::optional<platform::XpcError>>(
                          [state](std::optional<T> value, std::optional<platform::XpcError> error) {
                            if (error) return state->finish(std::unexpected(std::move(*error)));
                            if (!value)
                              return state->finish(std::unexpected(
                                  makeError(RemoteXPCServiceError::missingBothValueAndError)));
                            state->finish(std::move(*value));
                          }));
        });
  }

  template <typename T, typename Body, typename Token = const asio::use_future_t<>&>
  auto withResultCompletion(Body body, Token&& token = asio::use_future,
                            std::source_location where = std::source_location::current()) const {
    return bridge<T>(std::forward<Token>(token), where,
                     [body = std::move(body)](Proxy& proxy, auto state) mutable {
                       body(proxy, std::function<void(XPCResult<T>)>([state](XPCResult<T> result) {
                              state->finish(std::move(result));
                            }));
                     });
  }

  template <typename Body, typename Token = const asio::use_future_t<>&>
  auto withErrorCompletion(Body body, Token&& token = asio::use_future,
                           std::source_location where = std::source_location::current()) const {
    return bridge<void>(std::forward<Token>(token), where,
                        [body = std::move(body)](Proxy& proxy, auto state) mutable {
                          body(proxy,
                               platform::XpcReply<std::optional<platform::XpcError>>(
                                   [state](std::optional<platform::XpcError> error) {
                                     if (error)
                                       return state->finish(std::unexpected(std::move(*error)));
                                     state->finish({});
                                   }));
                        });
  }

  // The reply's bytes are JSON of the decodable type T.
  template <typename T, typename Body, typename Token = const asio::use_future_t<>&>
  auto withDecodingCompletion(Body body, Token&& token = asio::use_future,
                              std::source_location where = std::source_location::current()) const {
    return bridge<T>(std::forward<Token>(token), where,
                     [body = std::move(body)](Proxy& proxy, auto state) mutable {
                       body(proxy, platform::XpcReply<std::optional<platform::XpcData>,
                                                      std::optional<platform::XpcError>>(
                                       [state](std::optional<platform::XpcData> bytes,
                                               std::optional<platform::XpcError> error) {
                                         if (error)
                                           return state->finish(std::unexpected(std::move(*error)));
                                         if (!bytes)
                                           return state->finish(std::unexpected(makeError(
                                               RemoteXPCServiceError::missingBothValueAndError)));
                                         state->finish(decodeJson<T>(*bytes));
                                       }));
                     });
  }

 private:
  explicit RemoteXPCService(std::shared_ptr<platform::XpcConnection> borrowed)
      : lease_(std::make_shared<remote_xpc_detail::Lease>()) {
    lease_->connection = std::move(borrowed);
    lease_->owned = false;
  }

  template <typename T>
  static XPCResult<T> decodeJson(const platform::XpcData& bytes) {
    try {
      return nlohmann::json::parse(bytes.begin(), bytes.end()).template get<T>();
    } catch (const nlohmann::json::exception& error) {
      return std::unexpected(makeError(RemoteXPCServiceError::decodingFailed, error.what()));
    }
  }

  template <typename T, typename Token, typename Start>
  auto bridge(Token&& token, std::source_location where, Start start) const {
    return asio::async_initiate<Token, void(XPCResult<T>)>(
        [lease = lease_, where, start = std::move(start)](auto handler) mutable {
          auto executor = asio::get_associated_executor(handler);
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
// GCC 12 takes the value of a result that holds an error for maybe uninitialized once the
// result is moved through these closures and std::function; std::expected reads it only when
// it holds one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
          auto state = std::make_shared<remote_xpc_detail::CallState<T>>(
              [shared, executor, lease](XPCResult<T> result) {
                asio::dispatch(executor, [shared, result = std::move(result)]() mutable {
                  (*shared)(std::move(result));
                });
              },
              where);
#pragma GCC diagnostic pop
          auto proxy = lease->connection->remoteObjectProxy(
              [state](const platform::XpcError& error) { state->connectionFailed(error); });
          if (!proxy.template implements<P>()) {
            state->finish(std::unexpected(makeError(RemoteXPCServiceError::serviceTypeMismatch)));
            return;
          }
          start(proxy, state);
        },
        token);
  }

  std::shared_ptr<remote_xpc_detail::Lease> lease_;
};

}  // namespace zv
