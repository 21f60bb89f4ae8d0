#pragma once

#include "enforcement/policy/records/DecisionMessage.h"
#include "platform/xpc/XpcCoder.h"

// A decision buffer crosses whole, as its 6176 bytes; any other length is refused.
template <>
struct platform::XpcCoder<qel::DecisionMessage> {
  static nlohmann::json encode(const qel::DecisionMessage& message, XpcEncoder&);
  static std::expected<qel::DecisionMessage, XpcError> decode(const nlohmann::json& json,
                                                              XpcDecoder&);
};
