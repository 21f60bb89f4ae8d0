#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/io/UniqueFd.h"
#include "platform/xpc/XpcEndpoint.h"
#include "platform/xpc/XpcError.h"
#include "platform/xpc/XpcWriter.h"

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

// A number that must be whole and that T holds. A float, or a number past T's range, gives
// nothing: the JSON library would convert it with behaviour the language leaves undefined, or
// wrap a negative number into a huge unsigned one.
template <typename T>
std::optional<T> xpcWholeNumber(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (std::in_range<T>(number)) return static_cast<T>(number);
  } else if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (std::in_range<T>(number)) return static_cast<T>(number);
  }
  return std::nullopt;
}

// How one value crosses: nlohmann-json's conversions unless a specialisation below says
// otherwise. Values are always copied; nothing crosses by reference. A coder may also write its
// value straight to MessagePack with a static write(XpcWriter&, const T&, XpcEncoder&), which
// must read back as its encode() would; a coder without one is written through encode().
template <typename T>
struct XpcCoder {
  static nlohmann::json encode(const T& value, XpcEncoder&) { return nlohmann::json(value); }
  static void write(XpcWriter& writer, const T& value, XpcEncoder& encoder) {
    if constexpr (std::is_same_v<T, bool>)
      writer.boolean(value);
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
      writer.integer(value);
    else if constexpr (std::is_integral_v<T>)
      writer.unsignedInteger(value);
    else if constexpr (std::is_floating_point_v<T>)
      writer.floating(value);
    else if constexpr (std::is_same_v<T, std::string>)
      writer.string(value);
    else
      writer.json(encode(value, encoder));
  }
  static std::expected<T, XpcError> decode(const nlohmann::json& json, XpcDecoder&) {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      if (auto number = xpcWholeNumber<T>(json)) return *number;
      return std::unexpected(invalidValue("expected a whole number in range"));
    }
    try {
      return json.get<T>();
    } catch (const nlohmann::json::exception& error) {
      return std::unexpected(invalidValue(error.what()));
    }
  }
};

// Writes one value by its coder.
template <typename T>
void writeXpcValue(XpcWriter& writer, const T& value, XpcEncoder& encoder) {
  if constexpr (requires { XpcCoder<T>::write(writer, value, encoder); })
    XpcCoder<T>::write(writer, value, encoder);
  else
    writer.json(XpcCoder<T>::encode(value, encoder));
}

template <>
struct XpcCoder<XpcData> {
  static nlohmann::json encode(const XpcData& value, XpcEncoder&) {
    return nlohmann::json::binary(value);
  }
  static void write(XpcWriter& writer, const XpcData& value, XpcEncoder&) { writer.binary(value); }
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
  static void write(XpcWriter& writer, const std::optional<T>& value, XpcEncoder& encoder) {
    if (value)
      writeXpcValue(writer, *value, encoder);
    else
      writer.nil();
  }
  static std::expected<std::optional<T>, XpcError> decode(const nlohmann::json& json,
                                                          XpcDecoder& decoder) {
    if (json.is_null()) return std::optional<T>();
    auto value = XpcCoder<T>::decode(json, decoder);
    if (!value) return std::unexpected(value.error());
    return std::optional<T>(std::move(*value));
  }
};

// Containers decode each element by its own coder, so a number nested in them is checked as
// one in an argument is.
template <typename T>
struct XpcCoder<std::vector<T>> {
  static nlohmann::json encode(const std::vector<T>& values, XpcEncoder& encoder) {
    auto array = nlohmann::json::array();
    for (const auto& value : values) array.push_back(XpcCoder<T>::encode(value, encoder));
    return array;
  }
  static std::expected<std::vector<T>, XpcError> decode(const nlohmann::json& json,
                                                        XpcDecoder& decoder) {
    if (!json.is_array()) return std::unexpected(invalidValue("expected a list"));
    std::vector<T> values;
    values.reserve(json.size());
    for (const auto& element : json) {
      auto value = XpcCoder<T>::decode(element, decoder);
      if (!value) return std::unexpected(value.error());
      values.push_back(std::move(*value));
    }
    return values;
  }
};

template <typename T>
struct XpcCoder<std::map<std::string, T>> {
  static nlohmann::json encode(const std::map<std::string, T>& values, XpcEncoder& encoder) {
    auto object = nlohmann::json::object();
    for (const auto& [key, value] : values) object[key] = XpcCoder<T>::encode(value, encoder);
    return object;
  }
  static std::expected<std::map<std::string, T>, XpcError> decode(const nlohmann::json& json,
                                                                  XpcDecoder& decoder) {
    if (!json.is_object()) return std::unexpected(invalidValue("expected a table"));
    std::map<std::string, T> values;
    for (auto it = json.begin(); it != json.end(); ++it) {
      auto value = XpcCoder<T>::decode(*it, decoder);
      if (!value) return std::unexpected(value.error());
      values.emplace(it.key(), std::move(*value));
    }
    return values;
  }
};

template <>
struct XpcCoder<XpcEndpoint> {
  static nlohmann::json encode(const XpcEndpoint& value, XpcEncoder& encoder);
  static std::expected<XpcEndpoint, XpcError> decode(const nlohmann::json& json,
                                                     XpcDecoder& decoder);
};

}  // namespace platform
