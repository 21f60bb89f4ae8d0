/*
 * Turns a typed method call into a frame and its answer back into typed arguments. call() looks
 * the method up, encodes the arguments and sends a notification, or goes through send() when the
 * method takes a reply. Failures reach the one error handler, which each pending completion holds
 * as a copy.
 */
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/xpc/XpcConnection.h"
#include "platform/xpc/XpcInterface.h"

namespace platform {

// Calls the methods of a connection's remote interface:
//   proxy.call(&VersionReporting::reportVersion, [](std::string version) { ... });
// Exactly one of the reply and the error handler runs for a call with a reply; a call without
// one reports only a connection that is already broken.
class XpcRemoteProxy {
 public:
  // An empty handler is replaced by one that does nothing, so the other methods call it without a
  // check.
  XpcRemoteProxy(std::shared_ptr<XpcConnection> connection, XpcInterface interface,
                 std::function<void(const XpcError&)> errorHandler, bool synchronous)
      : connection_(std::move(connection)),
        interface_(std::move(interface)),
        errorHandler_(errorHandler ? std::move(errorHandler) : [](const XpcError&) {}),
        synchronous_(synchronous) {}

  const XpcInterface& interface() const { return interface_; }
  // Whether the remote interface is, or extends, the protocol P.
  template <typename P>
  bool implements() const {
    return interface_.conformsTo(P::kXpcProtocolName);
  }

  // The parameter types are deduced from the member pointer alone; type_identity_t keeps the
  // arguments out of it, so a lambda or a string literal converts to the declared type.
  template <typename C, typename... Params>
  void call(void (C::*member)(Params...), std::type_identity_t<Params>... params) const {
    using Traits = xpc_detail::MethodTraits<Params...>;
    const auto* entry = interface_.find(member);
    // Nothing is sent for a method the interface does not list, and the reply handler is dropped
    // unused.
    if (entry == nullptr) {
      errorHandler_(XpcError::transport(
          XpcError::methodUnknown,
          fmt::format("The remote interface {} has no such method.", interface_.protocolName())));
      return;
    }
    typename Traits::All all{std::move(params)...};
    XpcOutgoingFrame frame(Traits::hasReply ? XpcMessage::Kind::call : XpcMessage::Kind::notify,
                           entry->name, Traits::argumentCount);
    XpcEncoder encoder;
    xpc_detail::writeTuple(all, frame.values(), encoder,
                           std::make_index_sequence<Traits::argumentCount>());
    // The encoder's descriptors are taken only after writeTuple() has run, as encoding the values
    // is what collects them.
    frame.finish(std::move(encoder.descriptors()));
    if constexpr (Traits::hasReply)
      send(std::move(frame), std::move(std::get<Traits::count - 1>(all)));
    else
      connection_->sendNotification(std::move(frame), errorHandler_);
  }

 private:
  template <typename... Values>
  void send(XpcOutgoingFrame frame, XpcReply<Values...> reply) const {
    using Tuple = typename xpc_detail::ReplyTraits<XpcReply<Values...>>::Tuple;
    // The completion owns the reply and a copy of the error handler and does not refer to the
    // proxy, which may be gone when the answer comes.
    auto completion = [reply = std::move(reply),
                       errorHandler = errorHandler_](std::expected<XpcMessage, XpcError> answer) {
      if (!answer) return errorHandler(answer.error());
      XpcDecoder decoder(std::move(answer->descriptors));
      // Values that do not decode to the reply's parameter types go to the error handler, and the
      // reply does not run.
      auto decoded = xpc_detail::decodeValues<Tuple>(answer->values, decoder);
      if (decoded)
        std::apply(reply, std::move(*decoded));
      else
        errorHandler(decoded.error());
    };
    if (synchronous_)
      connection_->callAndWait(std::move(frame), std::move(completion));
    else
      connection_->sendCall(std::move(frame), std::move(completion));
  }

  std::shared_ptr<XpcConnection> connection_;
  XpcInterface interface_;
  std::function<void(const XpcError&)> errorHandler_;
  bool synchronous_ = false;
};

}  // namespace platform
