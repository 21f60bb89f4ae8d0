#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/config/util/Uuid.h"

namespace zv {

// Why a JSON record could not be decoded.
struct JsonDecodingError {
  enum class Kind { NotAnObject, MissingKey, WrongType };
  Kind kind;
  std::string key;
  std::string expectedType;

  static JsonDecodingError wrongType(std::string_view key, std::string_view expected);

  std::string description() const;
  friend bool operator==(const JsonDecodingError&, const JsonDecodingError&) = default;
};

// Required members of a JSON object, each of one type; no conversions between types.
namespace JsonFields {
template <typename T>
using Result = std::expected<T, JsonDecodingError>;

Result<void> requireObject(const nlohmann::json& json);
Result<std::string> string(const nlohmann::json& json, std::string_view key);
Result<std::int64_t> integer(const nlohmann::json& json, std::string_view key);
Result<bool> boolean(const nlohmann::json& json, std::string_view key);
// A GUID string in either letter case, without braces.
Result<Uuid> uuid(const nlohmann::json& json, std::string_view key);
}  // namespace JsonFields

}  // namespace zv
