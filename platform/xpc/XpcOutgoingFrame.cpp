/*
 * Builds a frame in place: the constructor writes the envelope, the caller the values, then
 * finish() fills in the map header and the length. setId() can patch the id without moving a byte.
 */
#include "platform/xpc/XpcOutgoingFrame.h"

namespace platform {
namespace {

constexpr std::size_t kLengthBytes = 4;
constexpr std::size_t kMapHeaderOffset = kLengthBytes;

}  // namespace

XpcOutgoingFrame::XpcOutgoingFrame(XpcMessage::Kind kind, std::string_view method,
                                   std::size_t valueCount) {
  bytes_.reserve(64 + method.size());
  bytes_.resize(kMapHeaderOffset + 1);  // the length and the map header, set by finish()
  writer_.string("kind");
  writer_.unsignedInteger(static_cast<std::uint64_t>(kind));
  writer_.string("id");
  // Always the 64-bit form, so that the id can be set in place once it is known.
  bytes_.push_back(0xcf);
  // With a one-byte kind this is 15, and it can never be 0, which marks a whole message.
  idOffset_ = bytes_.size();
  bytes_.resize(bytes_.size() + 8);
  entries_ = 2;
  if (!method.empty()) {
    writer_.string("method");
    writer_.string(method);
    ++entries_;
  }
  writer_.string("values");
  // The caller must write exactly this many values before finish(), or the reader takes what
  // follows for something else.
  writer_.arrayHeader(valueCount);
  ++entries_;
}

// The message is encoded before its descriptors are moved out, since the body states their number.
XpcOutgoingFrame::XpcOutgoingFrame(XpcMessage message)
    : bytes_(encodeXpcFrame(message)), descriptors_(std::move(message.descriptors)) {}

void XpcOutgoingFrame::finish(std::vector<UniqueFd> descriptors) {
  descriptors_ = std::move(descriptors);
  if (!descriptors_.empty()) {
    writer_.string("descriptors");
    writer_.unsignedInteger(descriptors_.size());
    ++entries_;
  }
  // At most five entries are counted, so the one-byte map header is enough: four give 0x84.
  bytes_[kMapHeaderOffset] = static_cast<std::uint8_t>(0x80 | entries_);
  const auto length = static_cast<std::uint32_t>(bytes_.size() - kLengthBytes);
  bytes_[0] = static_cast<std::uint8_t>(length >> 24);
  bytes_[1] = static_cast<std::uint8_t>(length >> 16);
  bytes_[2] = static_cast<std::uint8_t>(length >> 8);
  bytes_[3] = static_cast<std::uint8_t>(length);
}

void XpcOutgoingFrame::setId(std::uint64_t id) {
  if (idOffset_ == 0) return;
  for (std::size_t index = 0; index < 8; ++index)
    bytes_[idOffset_ + index] = static_cast<std::uint8_t>(id >> (56 - 8 * index));
}

}  // namespace platform
