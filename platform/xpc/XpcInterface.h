#pragma once

#include <any>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/xpc/XpcCoder.h"
#include "platform/xpc/XpcError.h"
#include "platform/xpc/XpcOutgoingFrame.h"
#include "platform/xpc/XpcReplySender.h"

namespace platform {

// The reply block of a method: called once with the reply's values.
template <typename... Values>
using XpcReply = std::function<void(Values...)>;

// A protocol is an abstract class whose methods are declared for the wire once:
//
//   class VersionReporting {
//    public:
//     static constexpr std::string_view kXpcProtocolName = "VersionReporting";
//     template <typename Methods>
//     static void describeXpc(Methods& methods) {
//       methods.method("reportVersionWith:", &VersionReporting::reportVersion);
//     }
//     virtual ~VersionReporting() = default;
//     virtual void reportVersion(platform::XpcReply<std::string> reply) = 0;
//   };
//
// A method's last parameter may be its reply (an XpcReply); without one the call is sent and
// nothing comes back. A protocol that extends another starts with methods.extends<Other>().
// Arguments and reply values cross by value through XpcCoder.

namespace xpc_detail {

template <typename T>
struct ReplyTraits : std::false_type {};
template <typename... Values>
struct ReplyTraits<std::function<void(Values...)>> : std::true_type {
  using Tuple = std::tuple<std::decay_t<Values>...>;
};

template <typename... Params>
struct LastIsReply : std::false_type {};
template <typename Last>
struct LastIsReply<Last> : ReplyTraits<std::decay_t<Last>> {};
template <typename First, typename Second, typename... Rest>
struct LastIsReply<First, Second, Rest...> : LastIsReply<Second, Rest...> {};

template <typename... Params>
struct MethodTraits {
  using All = std::tuple<std::decay_t<Params>...>;
  static constexpr std::size_t count = sizeof...(Params);
  static constexpr bool hasReply = LastIsReply<Params...>::value;
  static constexpr std::size_t argumentCount = hasReply ? count - 1 : count;
};

template <typename Tuple, std::size_t... I>
void writeTuple(const Tuple& values, XpcWriter& writer, XpcEncoder& encoder,
                std::index_sequence<I...>) {
  (writeXpcValue<std::tuple_element_t<I, Tuple>>(writer, std::get<I>(values), encoder), ...);
}

template <typename Tuple, std::size_t... I>
std::expected<Tuple, XpcError> decodeTuple(const nlohmann::json& values, XpcDecoder& decoder,
                                           std::index_sequence<I...>) {
  if (!values.is_array() || values.size() != sizeof...(I))
    return std::unexpected(invalidValue("the number of values does not match the method"));
  std::tuple<std::expected<std::tuple_element_t<I, Tuple>, XpcError>...> parts{
      XpcCoder<std::tuple_element_t<I, Tuple>>::decode(values[I], decoder)...};
  std::optional<XpcError> failure;
  ((failure = failure ? failure
                      : (std::get<I>(parts) ? std::nullopt
                                            : std::optional<XpcError>(std::get<I>(parts).error()))),
   ...);
  if (failure) return std::unexpected(*failure);
  return Tuple{std::move(*std::get<I>(parts))...};
}

template <typename Tuple>
std::expected<Tuple, XpcError> decodeValues(const nlohmann::json& values, XpcDecoder& decoder) {
  return decodeTuple<Tuple>(values, decoder, std::make_index_sequence<std::tuple_size_v<Tuple>>());
}

// Calls the object with decoded arguments and the reply, on the server side.
using Invoker = std::function<std::expected<void, XpcError>(
    void* object, const nlohmann::json& values, XpcDecoder& decoder, XpcReplySender reply)>;

struct MethodEntry {
  std::string name;
  bool hasReply = false;
  std::any member;  // the member pointer as declared, to find the entry from a call
  Invoker invoke;
};

struct MethodTable {
  std::string protocolName;
  std::vector<std::string> conformances;  // this protocol and those it extends
  std::vector<MethodEntry> methods;
};

}  // namespace xpc_detail

// Collects the wire form of a protocol's methods for the protocol class P.
template <typename P>
class XpcMethods {
 public:
  explicit XpcMethods(xpc_detail::MethodTable& table) : table_(table) {}

  template <typename C, typename... Params>
  void method(std::string_view name, void (C::*member)(Params...)) {
    static_assert(std::is_base_of_v<C, P>, "the method belongs to another protocol");
    using Traits = xpc_detail::MethodTraits<Params...>;
    xpc_detail::MethodEntry entry;
    entry.name = std::string(name);
    entry.hasReply = Traits::hasReply;
    entry.member = member;
    entry.invoke = [member](void* object, const nlohmann::json& values, XpcDecoder& decoder,
                            XpcReplySender reply) -> std::expected<void, XpcError> {
      return invoke<C, Params...>(*static_cast<P*>(object), member, values, decoder,
                                  std::move(reply),
                                  std::make_index_sequence<Traits::argumentCount>());
    };
    table_.methods.push_back(std::move(entry));
  }

  // Takes in the methods of a protocol that P extends.
  template <typename Base>
  void extends() {
    static_assert(std::is_base_of_v<Base, P>, "a protocol extends only its base classes");
    table_.conformances.emplace_back(Base::kXpcProtocolName);
    Base::describeXpc(*this);
  }

 private:
  template <typename C, typename... Params, std::size_t... I>
  static std::expected<void, XpcError> invoke(P& object, void (C::*member)(Params...),
                                              const nlohmann::json& values, XpcDecoder& decoder,
                                              XpcReplySender reply, std::index_sequence<I...>) {
    using Traits = xpc_detail::MethodTraits<Params...>;
    using Arguments = std::tuple<std::tuple_element_t<I, typename Traits::All>...>;
    auto arguments = xpc_detail::decodeValues<Arguments>(values, decoder);
    if (!arguments) return std::unexpected(arguments.error());
    if constexpr (Traits::hasReply) {
      using ReplyType = std::tuple_element_t<Traits::count - 1, typename Traits::All>;
      (object.*member)(std::move(std::get<I>(*arguments))...,
                       makeReply<ReplyType>(std::move(reply)));
    } else {
      (object.*member)(std::move(std::get<I>(*arguments))...);
    }
    return {};
  }

  template <typename ReplyType>
  static ReplyType makeReply(XpcReplySender sender) {
    return makeReplyFor(std::move(sender), static_cast<ReplyType*>(nullptr));
  }

  template <typename... Values>
  static XpcReply<Values...> makeReplyFor(XpcReplySender sender, XpcReply<Values...>*) {
    return [sender = std::move(sender)](Values... values) {
      if (!sender.wanted()) return;
      XpcOutgoingFrame frame(XpcMessage::Kind::reply, {}, sizeof...(Values));
      XpcEncoder encoder;
      (writeXpcValue<std::decay_t<Values>>(frame.values(), values, encoder), ...);
      frame.finish(std::move(encoder.descriptors()));
      sender.send(std::move(frame));
    };
  }

  xpc_detail::MethodTable& table_;
};

// The wire description of one protocol: its name and its methods.
class XpcInterface {
 public:
  // The empty interface: no method.
  XpcInterface();

  template <typename P>
  static XpcInterface of() {
    static const std::shared_ptr<const xpc_detail::MethodTable> table = [] {
      auto built = std::make_shared<xpc_detail::MethodTable>();
      built->protocolName = std::string(P::kXpcProtocolName);
      built->conformances.push_back(built->protocolName);
      XpcMethods<P> methods(*built);
      P::describeXpc(methods);
      return built;
    }();
    return XpcInterface(table);
  }

  const std::string& protocolName() const { return table_->protocolName; }
  // Whether the interface is, or extends, the named protocol.
  bool conformsTo(std::string_view protocolName) const;
  const xpc_detail::MethodEntry* find(std::string_view name) const;

  template <typename C, typename... Params>
  const xpc_detail::MethodEntry* find(void (C::*member)(Params...)) const {
    for (const auto& entry : table_->methods) {
      const auto* candidate = std::any_cast<void (C::*)(Params...)>(&entry.member);
      if (candidate != nullptr && *candidate == member) return &entry;
    }
    return nullptr;
  }

  friend bool operator==(const XpcInterface& left, const XpcInterface& right) {
    return left.table_ == right.table_;
  }

 private:
  explicit XpcInterface(std::shared_ptr<const xpc_detail::MethodTable> table)
      : table_(std::move(table)) {}
  std::shared_ptr<const xpc_detail::MethodTable> table_;
};

// An object together with the interface it serves on a connection.
class XpcExportedObject {
 public:
  template <typename P>
  static XpcExportedObject of(std::shared_ptr<P> object) {
    return XpcExportedObject(XpcInterface::of<P>(), std::shared_ptr<void>(std::move(object)));
  }

  // Asked before each call of a method the interface has, with the method's wire name, while
  // XpcConnection::current() is the calling connection: an error refuses the call (the object
  // is not called, and a call that waits for a reply gets the error).
  using Gate = std::function<std::expected<void, XpcError>(std::string_view method)>;
  XpcExportedObject withGate(Gate gate) const {
    auto gated = *this;
    gated.gate_ = std::move(gate);
    return gated;
  }

  const XpcInterface& interface() const { return interface_; }

  // Decodes the arguments and calls the object. Fails for a method the interface lacks, for a
  // call the gate refuses and for arguments that do not fit; the object is then not called.
  std::expected<void, XpcError> invoke(const std::string& method, const nlohmann::json& values,
                                       XpcDecoder& decoder, XpcReplySender reply) const;

 private:
  XpcExportedObject(XpcInterface interface, std::shared_ptr<void> object)
      : interface_(std::move(interface)), object_(std::move(object)) {}

  XpcInterface interface_;
  std::shared_ptr<void> object_;
  Gate gate_;
};

}  // namespace platform
