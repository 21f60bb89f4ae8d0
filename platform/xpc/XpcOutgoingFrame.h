#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/io/UniqueFd.h"
#include "platform/xpc/XpcMessage.h"
#include "platform/xpc/XpcWriter.h"

namespace platform {

// A call, notification or reply written for the wire as its values are encoded: the envelope
// first, then each value straight into the frame, so nothing is built twice. The call id is
// filled in when the connection sends the frame. Reads back as decodeXpcBody() expects.
class XpcOutgoingFrame {
 public:
  XpcOutgoingFrame(XpcMessage::Kind kind, std::string_view method, std::size_t valueCount);
  // A frame from a whole message (errors, the challenge and its answer, tests).
  explicit XpcOutgoingFrame(XpcMessage message);

  // Writes the values, in order, after the constructor's header.
  XpcWriter& values() { return writer_; }
  // Ends the frame: the descriptors that the values name travel beside it.
  void finish(std::vector<UniqueFd> descriptors = {});

  void setId(std::uint64_t id);
  std::vector<std::uint8_t>& bytes() { return bytes_; }
  std::vector<UniqueFd>& descriptors() { return descriptors_; }

 private:
  std::vector<std::uint8_t> bytes_;
  XpcWriter writer_{bytes_};
  std::vector<UniqueFd> descriptors_;
  std::size_t entries_ = 0;
  std::size_t idOffset_ = 0;  // where the 8 bytes of the id start; 0 for a whole message
};

}  // namespace platform
