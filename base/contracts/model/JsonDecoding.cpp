/*
 * Reads required, typed members out of a JSON object and describes why a read failed. Each typed
 * reader first goes through one shared lookup, which reports a non-object or a missing key, and
 * then checks the value's type itself. Errors are returned as values, so a caller can pass the
 * first one on unchanged.
 */
#include "base/contracts/model/JsonDecoding.h"

namespace zv {

JsonDecodingError JsonDecodingError::wrongType(std::string_view key, std::string_view expected) {
  return {Kind::WrongType, std::string(key), std::string(expected)};
}

std::string JsonDecodingError::description() const {
  switch (kind) {
    case Kind::NotAnObject:
      return "The JSON value is not an object.";
    case Kind::MissingKey:
      return "The key \"" + key + "\" is missing.";
    case Kind::WrongType:
      return "The value of \"" + key + "\" is not " + expectedType + ".";
  }
  // Reached only if kind holds a value outside the enumeration.
  return "The JSON value could not be decoded.";
}

namespace JsonFields {

namespace {

// The pointer refers into `json` and is valid only while that value lives unchanged. A key whose
// value is null counts as present, so the typed readers report it as a wrong type, not as missing.
Result<const nlohmann::json*> member(const nlohmann::json& json, std::string_view key) {
  if (!json.is_object())
    return std::unexpected(JsonDecodingError{JsonDecodingError::Kind::NotAnObject});
  const auto found = json.find(key);
  if (found == json.end()) {
    return std::unexpected(
        JsonDecodingError{JsonDecodingError::Kind::MissingKey, std::string(key)});
  }
  return &*found;
}

}  // namespace

Result<void> requireObject(const nlohmann::json& json) {
  if (!json.is_object())
    return std::unexpected(JsonDecodingError{JsonDecodingError::Kind::NotAnObject});
  return {};
}

Result<std::string> string(const nlohmann::json& json, std::string_view key) {
  auto value = member(json, key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) return std::unexpected(JsonDecodingError::wrongType(key, "a string"));
  return (*value)->get<std::string>();
}

Result<std::int64_t> integer(const nlohmann::json& json, std::string_view key) {
  auto value = member(json, key);
  if (!value) return std::unexpected(value.error());
  // Unsigned values come first because is_number_integer is also true for them, and reading
  // 9223372036854775808 directly as signed would wrap to a negative number.
  if ((*value)->is_number_unsigned()) {
    const auto number = (*value)->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::unexpected(JsonDecodingError::wrongType(key, "a 64-bit integer"));
    }
    return static_cast<std::int64_t>(number);
  }
  // Floating-point numbers are refused even when whole, such as 5.0.
  if (!(*value)->is_number_integer())
    return std::unexpected(JsonDecodingError::wrongType(key, "an integer"));
  return (*value)->get<std::int64_t>();
}

Result<bool> boolean(const nlohmann::json& json, std::string_view key) {
  auto value = member(json, key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_boolean())
    return std::unexpected(JsonDecodingError::wrongType(key, "a Boolean"));
  return (*value)->get<bool>();
}

// Builds on the string reader, so a missing key or a non-string value keeps that reader's error;
// only text that does not parse is reported as "not a GUID".
Result<Uuid> uuid(const nlohmann::json& json, std::string_view key) {
  auto text = string(json, key);
  if (!text) return std::unexpected(text.error());
  const auto parsed = Uuid::parse(*text);
  if (!parsed) return std::unexpected(JsonDecodingError::wrongType(key, "a GUID"));
  return *parsed;
}

}  // namespace JsonFields

}  // namespace zv
