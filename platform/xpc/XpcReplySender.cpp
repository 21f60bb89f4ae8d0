/*
 * Answers one call at most once: send() and fail() compete for a flag in the shared state, and the
 * winner passes its frame or error to the deliver function.
 */
#include "platform/xpc/XpcReplySender.h"

#include <atomic>

namespace platform {

struct XpcReplySender::State {
  Deliver deliver;
  std::atomic<bool> done{false};

  // exchange() returns the old value, so just one caller sees false and wins, even when threads
  // race.
  bool claim() { return !done.exchange(true); }

  // Runs when the last copy goes, on the thread that releases it.
  ~State() {
    if (claim())
      deliver(std::unexpected(XpcError::transport(
          XpcError::replyDropped, "The service released the reply without answering.")));
  }
};

XpcReplySender::XpcReplySender(Deliver deliver) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

void XpcReplySender::send(nlohmann::json values, std::vector<UniqueFd> descriptors) const {
  if (!state_) return;
  // A value that is no array is sent as a list of one; an empty array gives a reply without
  // values.
  XpcOutgoingFrame frame(XpcMessage::Kind::reply, {}, values.is_array() ? values.size() : 1);
  if (values.is_array())
    for (const auto& value : values) frame.values().json(value);
  else
    frame.values().json(values);
  frame.finish(std::move(descriptors));
  send(std::move(frame));
}

void XpcReplySender::send(XpcOutgoingFrame frame) const {
  if (state_ && state_->claim()) state_->deliver(std::move(frame));
}

void XpcReplySender::fail(XpcError error) const {
  if (state_ && state_->claim()) state_->deliver(std::unexpected(std::move(error)));
}

}  // namespace platform
