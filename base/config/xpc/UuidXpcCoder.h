/*
 * Lets a GUID travel in XPC messages as a JSON string and refuses, on arrival, whatever does not
 * parse as one.
 */
#pragma once

#include "base/config/util/Uuid.h"
#include "platform/xpc/XpcCoder.h"

// A GUID crosses as its canonical text.
template <>
struct platform::XpcCoder<zv::Uuid> {
  static nlohmann::json encode(const zv::Uuid& value, XpcEncoder&) { return value.uuidString(); }
  static std::expected<zv::Uuid, XpcError> decode(const nlohmann::json& json, XpcDecoder&) {
    // The type is tested first because get<std::string>() throws on JSON of another type; both
    // failures end in the same error.
    const auto parsed = json.is_string() ? zv::Uuid::parse(json.get<std::string>()) : std::nullopt;
    if (!parsed) return std::unexpected(invalidValue("expected a GUID"));
    return *parsed;
  }
};
