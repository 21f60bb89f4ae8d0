#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/io/UniqueFd.h"
#include "platform/xpc/XpcEndpoint.h"
#include "platform/xpc/XpcError.h"

namespace platform {

// Bytes that cross as a binary value rather than as a list of numbers.
using XpcData = std::vector<std::uint8_t>;

// Collects the descriptors that travel beside a message while its values are encoded.
class XpcEncoder {
 public:
  // Returns the index under which the receiver finds the descriptor.
  std::size_t attach(UniqueFd fd);
  std::vector<UniqueFd>& descriptors() { return descriptors_; }

 private:
  std::vector<UniqueFd> descriptors_;
};

// Hands the descriptors that arrived with a message to the values that name them.
class XpcDecoder {
 public:
  explicit XpcDecoder(std::vector<UniqueFd> descriptors) : descriptors_(std::move(descriptors)) {}
  std::expected<UniqueFd, XpcError> take(std::size_t index);

 private:
  std::vector<UniqueFd> descriptors_;
};

XpcError invalidValue(std::string_view what);

// How one value crosses: nlohmann-json's conversions unless a specialisation below says
// otherwise. Values are always copied; nothing crosses by reference.
template <typename T>
struct XpcCoder {
  static nlohmann::json encode(const T& value, XpcEncoder&) { return nlohmann::json(value); }
  static std::expected<T, XpcError> decode(const nlohmann::json& json, XpcDecoder&) {
    try {
      return json.get<T>();
    } catch (const nlohmann::json::exception& error) {
      return std::unexpected(invalidValue(error.what()));
    }
  }
};

template <>
struct XpcCoder<XpcData> {
  static nlohmann::json encode(const XpcData& value, XpcEncoder&) {
    return nlohmann::json::binary(value);
  }
  static std::expected<XpcData, XpcError> decode(const nlohmann::json& json, XpcDecoder&) {
    if (!json.is_binary()) return std::unexpected(invalidValue("expected binary data"));
    return XpcData(json.get_binary().begin(), json.get_binary().end());
  }
};

template <typename T>
struct XpcCoder<std::optional<T>> {
  static nlohmann::json encode(const std::optional<T>& value, XpcEncoder& encoder) {
    return value ? XpcCoder<T>::encode(*value, encoder) : nlohmann::json(nullptr);
  }
  static std::expected<std::optional<T>, XpcError> decode(const nlohmann::json& json,
                                                          XpcDecoder& decoder) {
    if (json.is_null()) return std::optional<T>();
    auto value = XpcCoder<T>::decode(json, decoder);
    if (!value) return std::unexpected(value.error());
    return std::optional<T>(std::move(*value));
  }
};

template <>
struct XpcCoder<XpcEndpoint> {
  static nlohmann::json encode(const XpcEndpoint& value, XpcEncoder& encoder);
  static std::expected<XpcEndpoint, XpcError> decode(const nlohmann::json& json,
                                                     XpcDecoder& decoder);
};

}  // namespace platform
