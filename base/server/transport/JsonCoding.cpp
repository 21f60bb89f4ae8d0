/*
 * Decodes texts, flags, 64-bit integers and GUIDs strictly: the JSON type is checked before the
 * library's get is called, so nothing is converted from another type and a mismatch comes back as
 * text instead of an exception.
 */
#include "base/server/transport/JsonCoding.h"

namespace zv {

namespace json_coding {
std::string typeMismatch(const nlohmann::json& json, const char* expected) {
  return std::string("expected ") + expected + " but found " + json.type_name();
}
}  // namespace json_coding

std::expected<std::string, std::string> JsonCoding<std::string>::decode(
    const nlohmann::json& json) {
  if (!json.is_string()) return std::unexpected(json_coding::typeMismatch(json, "a string"));
  return json.get<std::string>();
}

std::expected<bool, std::string> JsonCoding<bool>::decode(const nlohmann::json& json) {
  if (!json.is_boolean()) return std::unexpected(json_coding::typeMismatch(json, "a boolean"));
  return json.get<bool>();
}

std::expected<std::int64_t, std::string> JsonCoding<std::int64_t>::decode(
    const nlohmann::json& json) {
  // This must precede the check for any integer, which unsigned numbers pass as well:
  // 9223372036854775808 would get through there and turn negative in the signed get. A number with
  // a fraction part, such as 1.0, is refused below as not an integer.
  if (json.is_number_unsigned() &&
      json.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::unexpected("the integer is out of range");
  if (!json.is_number_integer())
    return std::unexpected(json_coding::typeMismatch(json, "an integer"));
  return json.get<std::int64_t>();
}

std::expected<Uuid, std::string> JsonCoding<Uuid>::decode(const nlohmann::json& json) {
  if (!json.is_string()) return std::unexpected(json_coding::typeMismatch(json, "a GUID string"));
  auto uuid = Uuid::parse(json.get<std::string>());
  if (!uuid) return std::unexpected("\"" + json.get<std::string>() + "\" is not a GUID");
  return *uuid;
}

}  // namespace zv
