#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/io/UniqueFd.h"
#include "platform/xpc/MessagePackReader.h"
#include "platform/xpc/XpcError.h"

namespace platform {

// One message on a connection. On the wire: a 4-byte big-endian length, then a MessagePack map
// with the kind, the call id, the keyword-style method name, the values (the arguments of a
// call or the values of a reply) or the error, and the number of descriptors sent beside it.
struct XpcMessage {
  enum class Kind : int {
    accept = 0,  // the listener let the caller in; sent once, first, with a random challenge
    call = 1,    // a call that wants one reply or one error
    notify = 2,  // a call without a reply
    reply = 3,
    error = 4,
    echo = 5,  // the caller's answer to the challenge; its first message
  };

  Kind kind = Kind::call;
  std::uint64_t id = 0;
  std::string method;
  nlohmann::json values = nlohmann::json::array();
  std::optional<XpcError> error;
  std::vector<UniqueFd> descriptors;
};

// Larger messages are refused: a peer cannot make the other side hold unbounded memory.
inline constexpr std::size_t kXpcMaximumMessageSize = 16 * 1024 * 1024;
inline constexpr std::size_t kXpcMaximumDescriptors = 16;

// The frame's bytes (length and body); the descriptors travel beside them.
std::vector<std::uint8_t> encodeXpcFrame(const XpcMessage& message);

// A decoded body and the number of descriptors that belong to it.
struct XpcDecodedBody {
  XpcMessage message;
  std::size_t descriptorCount = 0;
};
// The allowance, when given, is asked before values are made (readMessagePack).
std::expected<XpcDecodedBody, XpcError> decodeXpcBody(std::span<const std::uint8_t> body,
                                                      const MessagePackAllowance& allowance = {});

// Cuts a byte stream into message bodies.
class XpcFrameReader {
 public:
  void append(const std::uint8_t* data, std::size_t size);
  // The next complete body, nothing while one is incomplete, or an error for an oversized one.
  std::optional<std::expected<std::vector<std::uint8_t>, XpcError>> next();
  // Bodies larger than this are refused from now on.
  void setMaximumSize(std::size_t bytes) { maximumSize_ = bytes; }
  // The bytes held for bodies not yet taken.
  std::size_t buffered() const { return buffer_.size() - offset_; }
  // The memory the reader keeps, taken or not: once a large body is taken, it is given back.
  std::size_t heldBytes() const { return buffer_.capacity(); }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t offset_ = 0;
  std::size_t maximumSize_ = kXpcMaximumMessageSize;
};

}  // namespace platform
