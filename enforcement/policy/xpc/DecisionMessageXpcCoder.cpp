/*
 * Carries a DecisionMessage as a raw copy of its memory, so both sides must agree on the struct's
 * layout and byte order.
 */
#include "enforcement/policy/xpc/DecisionMessageXpcCoder.h"

#include <cstring>

nlohmann::json platform::XpcCoder<qel::DecisionMessage>::encode(const qel::DecisionMessage& message,
                                                                XpcEncoder&) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&message);
  return nlohmann::json::binary(std::vector<std::uint8_t>(bytes, bytes + sizeof message));
}

std::expected<qel::DecisionMessage, platform::XpcError>
platform::XpcCoder<qel::DecisionMessage>::decode(const nlohmann::json& json, XpcDecoder&) {
  // The length is checked before the copy, since memcpy reads sizeof message bytes however many
  // the sender supplied.
  if (!json.is_binary() || json.get_binary().size() != sizeof(qel::DecisionMessage))
    return std::unexpected(invalidValue("a decision buffer is 6176 bytes of binary data"));
  qel::DecisionMessage message;
  std::memcpy(&message, json.get_binary().data(), sizeof message);
  return message;
}
