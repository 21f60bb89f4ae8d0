#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/io/UniqueFd.h"
#include "platform/xpc/XpcError.h"
#include "platform/xpc/XpcOutgoingFrame.h"

namespace platform {

// The way back for one call's reply. Copies share one state: the first reply or error is sent
// and every later one is dropped, and a call whose every copy is released unanswered gets a
// "reply dropped" error, so that the caller never waits for ever on a live peer.
class XpcReplySender {
 public:
  // Gets the reply frame, its id still to be set, or the error.
  using Deliver = std::function<void(std::expected<XpcOutgoingFrame, XpcError>)>;

  // A sender for a call that wants no reply: everything sent is dropped.
  XpcReplySender() = default;
  explicit XpcReplySender(Deliver deliver);

  void send(nlohmann::json values, std::vector<UniqueFd> descriptors = {}) const;
  // A reply already written for the wire.
  void send(XpcOutgoingFrame frame) const;
  void fail(XpcError error) const;
  bool wanted() const { return state_ != nullptr; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform
