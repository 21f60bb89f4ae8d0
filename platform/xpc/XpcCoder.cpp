/*
 * Moves descriptors beside a message: an encoded endpoint holds only an index into the encoder's
 * list, and decoding trades that index for the descriptor itself.
 */
#include "platform/xpc/XpcCoder.h"

#include <fcntl.h>
#include <fmt/format.h>

namespace platform {
namespace {
constexpr const char* kDescriptorKey = "$descriptor";
}

std::size_t XpcEncoder::attach(UniqueFd fd) {
  descriptors_.push_back(std::move(fd));
  // With two descriptors already attached, the third gets index 2.
  return descriptors_.size() - 1;
}

std::expected<UniqueFd, XpcError> XpcDecoder::take(std::size_t index) {
  // The move below empties the slot, so a message naming the same index twice fails the second
  // time.
  if (index >= descriptors_.size() || !descriptors_[index].valid())
    return std::unexpected(
        invalidValue(fmt::format("no descriptor {} came with the message", index)));
  return std::move(descriptors_[index]);
}

XpcError invalidValue(std::string_view what) {
  return XpcError::transport(XpcError::messageInvalid,
                             fmt::format("A value of the message cannot be read: {}", what));
}

nlohmann::json XpcCoder<XpcEndpoint>::encode(const XpcEndpoint& value, XpcEncoder& encoder) {
  if (!value.valid()) return nullptr;
  // The endpoint keeps its own descriptor; the message owns a close-on-exec duplicate.
  UniqueFd copy(::fcntl(value.controlDescriptor(), F_DUPFD_CLOEXEC, 0));
  return nlohmann::json{{kDescriptorKey, encoder.attach(std::move(copy))}};
}

std::expected<XpcEndpoint, XpcError> XpcCoder<XpcEndpoint>::decode(const nlohmann::json& json,
                                                                   XpcDecoder& decoder) {
  // A negative or fractional index is refused before the conversion to std::size_t could distort
  // it.
  if (!json.is_object() || !json.contains(kDescriptorKey) ||
      !json[kDescriptorKey].is_number_unsigned())
    return std::unexpected(invalidValue("expected an endpoint"));
  auto fd = decoder.take(json[kDescriptorKey].get<std::size_t>());
  if (!fd) return std::unexpected(fd.error());
  return XpcEndpoint(std::move(*fd));
}

}  // namespace platform
