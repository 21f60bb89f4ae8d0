#pragma once

#include <fmt/format.h>

#include <functional>
#include <future>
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

  template <typename C, typename... Params>
  void call(void (C::*member)(Params...), std::type_identity_t<Params>... params) const {
    using Traits = xpc_detail::MethodTraits<Params...>;
    const auto* entry = interface_.find(member);
    if (entry == nullptr) {
      errorHandler_(XpcError::transport(
          XpcError::methodUnknown,
          fmt::format("The remote interface {} has no such method.", interface_.protocolName())));
      return;
    }
    typename Traits::All all{std::move(params)...};
    XpcEncoder encoder;
    auto values =
        xpc_detail::encodeTuple(all, encoder, std::make_index_sequence<Traits::argumentCount>());
    if constexpr (Traits::hasReply) {
      auto reply = std::move(std::get<Traits::count - 1>(all));
      send(entry->name, std::move(values), std::move(encoder.descriptors()), std::move(reply));
    } else {
      connection_->sendNotification(entry->name, std::move(values),
                                    std::move(encoder.descriptors()), errorHandler_);
    }
  }

 private:
  template <typename... Values>
  void send(const std::string& method, nlohmann::json values, std::vector<UniqueFd> descriptors,
            XpcReply<Values...> reply) const {
    using Tuple = typename xpc_detail::ReplyTraits<XpcReply<Values...>>::Tuple;
    std::shared_ptr<std::promise<void>> finished;
    if (synchronous_) finished = std::make_shared<std::promise<void>>();
    auto completion = [reply = std::move(reply), errorHandler = errorHandler_,
                       finished](std::expected<XpcMessage, XpcError> answer) {
      if (!answer) {
        errorHandler(answer.error());
      } else {
        XpcDecoder decoder(std::move(answer->descriptors));
        auto decoded = xpc_detail::decodeValues<Tuple>(answer->values, decoder);
        if (decoded)
          std::apply(reply, std::move(*decoded));
        else
          errorHandler(decoded.error());
      }
      if (finished) finished->set_value();
    };
    connection_->sendCall(method, std::move(values), std::move(descriptors), std::move(completion));
    if (finished) finished->get_future().wait();
  }

  std::shared_ptr<XpcConnection> connection_;
  XpcInterface interface_;
  std::function<void(const XpcError&)> errorHandler_;
  bool synchronous_ = false;
};

}  // namespace platform
