/*
 * Turns messages into length-prefixed MessagePack frames, and received bytes back into messages.
 * Incoming data goes into XpcFrameReader::append(), next() cuts out one body at a time, and
 * decodeXpcBody() checks a body's fields while it fills the message. Refused input comes back as
 * an XpcError with the code messageInvalid.
 */
#include "platform/xpc/XpcMessage.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "platform/xpc/MessagePackReader.h"
#include "platform/xpc/XpcCoder.h"

namespace platform {
namespace {

// Each byte is widened before its shift, so the result does not depend on the host's byte order or
// on alignment: 00 00 01 02 gives 258.
std::uint32_t readLength(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// What a reader keeps between messages; more is given back once the messages that needed it
// were taken.
constexpr std::size_t kKeptCapacity = 256 * 1024;

XpcError malformed(std::string_view why) {
  return XpcError::transport(XpcError::messageInvalid, fmt::format("Malformed message: {}", why));
}

// Values nested deeper than the protocol ever needs are refused: reading descends one call
// per level, so a deeply nested frame would otherwise exhaust the stack of the process that
// reads it.
constexpr std::size_t kMaximumDepth = 64;

std::expected<nlohmann::json, XpcError> parseBody(std::span<const std::uint8_t> body,
                                                  const MessagePackAllowance& allowance) {
  auto json = readMessagePack(body, kMaximumDepth, allowance);
  if (json) return std::move(*json);
  if (json.error() == kMessagePackValuesRefused)
    return std::unexpected(XpcError::transport(XpcError::messageInvalid,
                                               fmt::format("Refused message: {}", json.error())));
  return std::unexpected(malformed(json.error()));
}

}  // namespace

std::vector<std::uint8_t> encodeXpcFrame(const XpcMessage& message) {
  nlohmann::json body{{"kind", static_cast<int>(message.kind)}, {"id", message.id}};
  if (!message.method.empty()) body["method"] = message.method;
  // An error takes the place of the values whatever the kind is, but decodeXpcBody() looks for it
  // only in a message of kind error.
  if (message.error)
    body["error"] = *message.error;
  else
    body["values"] = message.values;
  if (!message.descriptors.empty()) body["descriptors"] = message.descriptors.size();
  // Four bytes are held for the length, which is known only after to_msgpack() has appended the
  // body behind them; a body of 258 bytes gives 00 00 01 02.
  std::vector<std::uint8_t> frame(4);
  nlohmann::json::to_msgpack(body, frame);
  const auto length = static_cast<std::uint32_t>(frame.size() - 4);
  frame[0] = static_cast<std::uint8_t>(length >> 24);
  frame[1] = static_cast<std::uint8_t>(length >> 16);
  frame[2] = static_cast<std::uint8_t>(length >> 8);
  frame[3] = static_cast<std::uint8_t>(length);
  return frame;
}


std::expected<XpcDecodedBody, XpcError> decodeXpcBody(std::span<const std::uint8_t> body,
                                                      const MessagePackAllowance& allowance) {
  auto parsed = parseBody(body, allowance);
  if (!parsed) return std::unexpected(parsed.error());
  auto& json = *parsed;
  if (!json.is_object()) return std::unexpected(malformed("not a map"));
  try {
    XpcDecodedBody decoded;
    auto& message = decoded.message;
    const auto kind = xpcWholeNumber<int>(json.at("kind"));
    if (!kind) return std::unexpected(malformed("a kind that is no whole number"));
    // The range is checked before the cast, so that a number outside the enum, such as 6 when echo
    // is 5, never becomes a Kind.
    if (*kind < 0 || *kind > static_cast<int>(XpcMessage::Kind::echo))
      return std::unexpected(malformed(fmt::format("unknown kind {}", *kind)));
    message.kind = static_cast<XpcMessage::Kind>(*kind);
    const auto id = xpcWholeNumber<std::uint64_t>(json.at("id"));
    if (!id) return std::unexpected(malformed("an id that is no whole number"));
    message.id = *id;
    if (auto method = json.find("method"); method != json.end())
      message.method = method->get<std::string>();
    // An error message must carry its error, while the other kinds may leave out the values and
    // keep the empty list that the message starts with.
    if (message.kind == XpcMessage::Kind::error) {
      message.error = json.at("error").get<XpcError>();
    } else if (auto values = json.find("values"); values != json.end()) {
      if (!values->is_array()) return std::unexpected(malformed("values are not a list"));
      message.values = std::move(*values);
    }
    if (auto count = json.find("descriptors"); count != json.end()) {
      const auto descriptors = xpcWholeNumber<std::size_t>(*count);
      if (!descriptors)
        return std::unexpected(malformed("a descriptor count that is no whole number"));
      // Only the number is read from the body; message.descriptors stays empty here.
      decoded.descriptorCount = *descriptors;
    }
    if (decoded.descriptorCount > kXpcMaximumDescriptors)
      return std::unexpected(malformed("too many descriptors"));
    if ((message.kind == XpcMessage::Kind::call || message.kind == XpcMessage::Kind::notify) &&
        message.method.empty())
      return std::unexpected(malformed("a call without a method"));
    return decoded;
  } catch (const nlohmann::json::exception& error) {
    // A missing kind, id or error makes at() throw, and a method that is not a string makes get()
    // throw; both end here as a malformed message.
    return std::unexpected(malformed(error.what()));
  }
}

void XpcFrameReader::append(const std::uint8_t* data, std::size_t size) {
  if (offset_ > 0 && offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  } else if (offset_ > 65536 && offset_ * 2 > buffer_.size()) {
    // Taken bytes are cut off only when they exceed 64 KiB and half the buffer, so that fewer
    // bytes move than are dropped: with 70000 of 100000 taken, 30000 move.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ = 0;
  }
  // A connection that once carried a large message would otherwise keep its memory while idle,
  // beyond what the buffer bound counts.
  if (buffer_.capacity() > kKeptCapacity && buffer_.size() + size <= kKeptCapacity)
    buffer_.shrink_to_fit();
  buffer_.insert(buffer_.end(), data, data + size);
}

std::optional<std::expected<std::vector<std::uint8_t>, XpcError>> XpcFrameReader::next() {
  const std::size_t available = buffer_.size() - offset_;
  if (available < 4) return std::nullopt;
  const std::uint32_t length = readLength(buffer_.data() + offset_);
  // An oversized body is refused from its first four bytes, without waiting for the rest. offset_
  // stays where it is, so a further call meets the same length again.
  if (length > maximumSize_)
    return std::unexpected(malformed(fmt::format("{} bytes exceed the limit", length)));
  if (available - 4 < length) return std::nullopt;
  const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(offset_ + 4);
  // The body is a copy, so a later append() may move or free the buffer while the caller still
  // uses it.
  std::vector<std::uint8_t> body(begin, begin + length);
  offset_ += 4 + length;
  return body;
}

}  // namespace platform
