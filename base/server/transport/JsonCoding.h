/*
 * Selects at compile time how a type goes to and from JSON, through specializations of one
 * template. The primary template has no definition, so a type without a coding simply fails the
 * concepts below. Lists and optional values hand their content to the coding of the inner type, so
 * what they support, and their error texts, nest. Decoding reads plain json, while encoding gives
 * ordered_json, which keeps keys in the order they were inserted.
 */
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/config/util/Uuid.h"
#include "base/server/transport/EmptyResponse.h"

namespace zv {

// How request and reply bodies become values: wire records bring their own `toJson()` and
// `static fromJson(json)` (an expected value whose error has a `description()`); texts, flags,
// integers, GUIDs (canonical upper-case text), lists and optional values are coded here. A
// decoding error is a text for the exchange's failure.
template <typename T>
struct JsonCoding;

// The result of fromJson is used only through has_value(), dereferencing and error(), so a record
// may have its own error type as long as its description() converts to a string.
template <typename T>
concept JsonDecodableRecord = requires(const nlohmann::json& json) {
  { T::fromJson(json).has_value() } -> std::convertible_to<bool>;
  { *T::fromJson(json) } -> std::convertible_to<T>;
  { T::fromJson(json).error().description() } -> std::convertible_to<std::string>;
};

template <typename T>
concept JsonEncodableRecord = requires(const T& value) {
  { value.toJson() } -> std::convertible_to<nlohmann::ordered_json>;
};

// The two directions are tested apart because some types have only one: nlohmann::json,
// EmptyResponse and optional values can be decoded here but have no encode.
template <typename T>
concept JsonDecodable = requires(const nlohmann::json& json) {
  { JsonCoding<T>::decode(json) } -> std::same_as<std::expected<T, std::string>>;
};

template <typename T>
concept JsonEncodable = requires(const T& value) {
  { JsonCoding<T>::encode(value) } -> std::same_as<nlohmann::ordered_json>;
};

namespace json_coding {
std::string typeMismatch(const nlohmann::json& json, const char* expected);
}  // namespace json_coding

// One direction is enough for a record to match. The requires clause on each method then removes
// the direction it lacks, so a record with only toJson() does not count as JsonDecodable.
template <typename T>
requires(JsonDecodableRecord<T> || JsonEncodableRecord<T>) struct JsonCoding<T> {
  static std::expected<T, std::string> decode(const nlohmann::json& json) requires
      JsonDecodableRecord<T> {
    auto value = T::fromJson(json);
    if (!value) return std::unexpected(value.error().description());
    return std::move(*value);
  }
  static nlohmann::ordered_json encode(const T& value) requires JsonEncodableRecord<T> {
    return value.toJson();
  }
};

template <>
struct JsonCoding<std::string> {
  static std::expected<std::string, std::string> decode(const nlohmann::json& json);
  static nlohmann::ordered_json encode(const std::string& value) { return value; }
};

template <>
struct JsonCoding<bool> {
  static std::expected<bool, std::string> decode(const nlohmann::json& json);
  static nlohmann::ordered_json encode(bool value) { return value; }
};

template <>
struct JsonCoding<std::int64_t> {
  static std::expected<std::int64_t, std::string> decode(const nlohmann::json& json);
  static nlohmann::ordered_json encode(std::int64_t value) { return value; }
};

template <>
struct JsonCoding<Uuid> {
  static std::expected<Uuid, std::string> decode(const nlohmann::json& json);
  static nlohmann::ordered_json encode(const Uuid& value) { return value.uuidString(); }
};

// Any JSON value, taken as it is.
template <>
struct JsonCoding<nlohmann::json> {
  static std::expected<nlohmann::json, std::string> decode(const nlohmann::json& json) {
    return json;
  }
};

template <>
struct JsonCoding<EmptyResponse> {
  // The value is not looked at, so whatever JSON was parsed is accepted.
  static std::expected<EmptyResponse, std::string> decode(const nlohmann::json&) {
    return EmptyResponse{};
  }
};

template <typename T>
struct JsonCoding<std::vector<T>> {
  // Decoding stops at the first bad element and puts its zero-based index before the inner error.
  // As a list of integers, [1,"a"] gives "element 1: expected an integer but found string".
  static std::expected<std::vector<T>, std::string> decode(const nlohmann::json& json) requires
      JsonDecodable<T> {
    if (!json.is_array()) return std::unexpected(json_coding::typeMismatch(json, "an array"));
    std::vector<T> values;
    values.reserve(json.size());
    for (size_t index = 0; index < json.size(); ++index) {
      auto value = JsonCoding<T>::decode(json[index]);
      if (!value) return std::unexpected("element " + std::to_string(index) + ": " + value.error());
      values.push_back(std::move(*value));
    }
    return values;
  }
  // Starting from array() makes an empty list come out as []; a default-constructed value would be
  // null.
  static nlohmann::ordered_json encode(const std::vector<T>& values) requires JsonEncodable<T> {
    auto array = nlohmann::ordered_json::array();
    for (const auto& value : values) array.push_back(JsonCoding<T>::encode(value));
    return array;
  }
};

// JSON null is the absent value.
template <typename T>
struct JsonCoding<std::optional<T>> {
  // Null is tested before the inner coding sees it, so even an optional nlohmann::json becomes
  // absent rather than holding a JSON null.
  static std::expected<std::optional<T>, std::string> decode(const nlohmann::json& json) requires
      JsonDecodable<T> {
    if (json.is_null()) return std::optional<T>();
    auto value = JsonCoding<T>::decode(json);
    if (!value) return std::unexpected(value.error());
    return std::optional<T>(std::move(*value));
  }
};

// True for std::vector alone: an optional list or a plain nlohmann::json gives false, although
// either can be decoded from an array.
template <typename T>
inline constexpr bool isJsonArrayType = false;
template <typename T>
inline constexpr bool isJsonArrayType<std::vector<T>> = true;

}  // namespace zv
