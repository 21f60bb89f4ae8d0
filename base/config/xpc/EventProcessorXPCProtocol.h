#pragma once

#include <string>
#include <string_view>

#include "platform/xpc/XpcInterface.h"

namespace zv {

// The event processing daemon's service, called by the core daemon.
class EventProcessorXPCProtocol {
 public:
  static constexpr std::string_view kXpcProtocolName = "EventProcessorXPCProtocol";
  template <typename Methods>
  static void describeXpc(Methods& methods) {
    methods.method("processEventsWith:", &EventProcessorXPCProtocol::processEvents);
    methods.method("updateFileAt:with:", &EventProcessorXPCProtocol::updateFile);
  }

  virtual ~EventProcessorXPCProtocol() = default;
  // True when at least one event was made from the event database's rows.
  virtual void processEvents(platform::XpcReply<bool> reply) = 0;
  // Takes a file URL.
  virtual void updateFile(std::string url, platform::XpcReply<bool> reply) = 0;
};

}  // namespace zv
