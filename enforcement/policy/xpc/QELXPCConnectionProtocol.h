#pragma once

#include <functional>
#include <string_view>

#include "platform/xpc/XpcInterface.h"

namespace qel {

// The only call an accepted peer may make before it has validated itself.
class QELXPCConnectionProtocol {
 public:
  static constexpr std::string_view kXpcProtocolName = "QELXPCConnectionProtocol";
  template <typename Methods>
  static void describeXpc(Methods& methods) {
    methods.method("connectWithReply:", &QELXPCConnectionProtocol::connect);
  }

  virtual ~QELXPCConnectionProtocol() = default;
  virtual void connect(platform::XpcReply<> reply) = 0;
};

// The validation object exported on a new connection: the caller's connect runs the block,
// which exports the real object, and then replies.
class QELXPCConnectionInterface : public QELXPCConnectionProtocol {
 public:
  explicit QELXPCConnectionInterface(std::function<void()> block = nullptr)
      : block_(std::move(block)) {}
  void connect(platform::XpcReply<> reply) override;

 private:
  std::function<void()> block_;
};

}  // namespace qel
