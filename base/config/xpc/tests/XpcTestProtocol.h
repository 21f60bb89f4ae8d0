#pragma once

#include <string>
#include <string_view>

#include "platform/xpc/XpcCoder.h"
#include "platform/xpc/XpcEndpoint.h"
#include "platform/xpc/XpcInterface.h"

// The small protocol that the two-process tests and the benchmark serve and call.
class XpcTestProtocol {
 public:
  static constexpr std::string_view kXpcProtocolName = "XpcTestProtocol";
  template <typename Methods>
  static void describeXpc(Methods& methods) {
    methods.method("reportVersionWith:", &XpcTestProtocol::reportVersion);
    methods.method("echo:with:", &XpcTestProtocol::echo);
    methods.method("echoData:with:", &XpcTestProtocol::echoData);
    methods.method("holdReplyWith:", &XpcTestProtocol::holdReply);
    methods.method("callEndpoint:with:", &XpcTestProtocol::callEndpoint);
  }

  virtual ~XpcTestProtocol() = default;
  virtual void reportVersion(platform::XpcReply<std::string> reply) = 0;
  virtual void echo(std::string text, platform::XpcReply<std::string> reply) = 0;
  virtual void echoData(platform::XpcData data, platform::XpcReply<platform::XpcData> reply) = 0;
  // Keeps the reply unanswered while the process lives.
  virtual void holdReply(platform::XpcReply<std::string> reply) = 0;
  // Connects to the endpoint, asks it for its version and replies with the answer or the error.
  virtual void callEndpoint(platform::XpcEndpoint endpoint,
                            platform::XpcReply<std::string> reply) = 0;
};
