/*
 * Turns typed values into JSON objects and back, with one table tying each type name to a decoder
 * and an encoder. fromJson reads the type name first and lets the matching row judge the value; a
 * name without a row yields the placeholder text instead of an error. toJson goes through the same
 * table and falls back to plain text when no row matches or the held value is of another kind. The
 * two functions of a row must agree on the kind they produce and expect.
 */
#include "zvcored/tasks/records/ObjectWrapper.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/config/util/StringHelpers.h"
#include "base/contracts/DataContract.h"
#include "zvcored/tasks/records/CommandParameters.h"

namespace zv::tasks {
namespace {

constexpr std::string_view kValueType = "ValueType";
constexpr std::string_view kValue = "Value";

std::optional<std::string> decodeText(const nlohmann::json& json) {
  if (!json.is_string()) return std::nullopt;
  return json.get<std::string>();
}

// Text that does not parse as a GUID gives nothing, just as a number would; fromJson turns that
// into a wrong-type error.
std::optional<Uuid> decodeGuid(const nlohmann::json& json) {
  return json.is_string() ? Uuid::parse(json.get_ref<const std::string&>()) : std::nullopt;
}

// Any integer the signed 64-bit range holds; an unsigned value beyond it must not wrap round.
std::optional<std::int64_t> decodeInteger(const nlohmann::json& json) {
  // nlohmann reports unsigned numbers as integers too, so this branch must come first. Read as
  // signed further down, 9223372036854775808 would wrap to a negative number; here it is refused.
  if (json.is_number_unsigned()) {
    const auto number = json.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  // A fraction such as 1.5 matches neither test and gives nothing; it is not rounded.
  if (json.is_number_integer()) return json.get<std::int64_t>();
  return std::nullopt;
}

template <typename T, typename Decode>
std::optional<ParameterValue> decodeList(const nlohmann::json& json, Decode decode) {
  if (!json.is_array()) return std::nullopt;
  std::vector<T> values;
  values.reserve(json.size());
  for (const auto& element : json) {
    auto value = decode(element);
    // One bad element rejects the whole list, so ["a", 1] read as texts gives nothing, while an
    // empty array gives an empty list.
    if (!value) return std::nullopt;
    values.push_back(std::move(*value));
  }
  return values;
}

template <typename T, typename Decode>
std::optional<ParameterValue> decodeScalar(const nlohmann::json& json, Decode decode) {
  auto value = decode(json);
  if (!value) return std::nullopt;
  return ParameterValue(std::move(*value));
}

// ParameterValue here is the variant in zv, not the record of that name in zv::tasks. The result
// is empty when the variant holds another kind than T, which tells toJson to write plain text.
template <typename T>
std::optional<nlohmann::ordered_json> encodeAs(const ParameterValue& value) {
  const auto* held = std::get_if<T>(&value);
  if (held == nullptr) return std::nullopt;
  if constexpr (std::is_same_v<T, Uuid>) {
    return held->uuidString();
  } else if constexpr (std::is_same_v<T, std::vector<Uuid>>) {
    auto array = nlohmann::ordered_json::array();
    for (const auto& uuid : *held) array.push_back(uuid.uuidString());
    return array;
  } else {
    return nlohmann::ordered_json(*held);
  }
}

// The table of type names, in the order they are tried.
struct ValueKind {
  std::string_view name;
  std::optional<ParameterValue> (*decode)(const nlohmann::json&);
  std::optional<nlohmann::ordered_json> (*encode)(const ParameterValue&);
};

// Built on first use and kept until the program ends, so the pointers kindNamed hands out stay
// valid.
const std::array<ValueKind, 6>& valueKinds() {
  static const std::array<ValueKind, 6> kinds{{
      {"System.String",
       [](const nlohmann::json& json) { return decodeScalar<std::string>(json, decodeText); },
       encodeAs<std::string>},
      {"System.Guid",
       [](const nlohmann::json& json) { return decodeScalar<Uuid>(json, decodeGuid); },
       encodeAs<Uuid>},
      {"System.Int32",
       [](const nlohmann::json& json) { return decodeScalar<std::int64_t>(json, decodeInteger); },
       encodeAs<std::int64_t>},
      {"System.String[]",
       [](const nlohmann::json& json) { return decodeList<std::string>(json, decodeText); },
       encodeAs<std::vector<std::string>>},
      {"System.Guid[]",
       [](const nlohmann::json& json) { return decodeList<Uuid>(json, decodeGuid); },
       encodeAs<std::vector<Uuid>>},
      {"System.Int32[]",
       [](const nlohmann::json& json) { return decodeList<std::int64_t>(json, decodeInteger); },
       encodeAs<std::vector<std::int64_t>>},
  }};
  return kinds;
}

const ValueKind* kindNamed(const std::string& name) {
  for (const auto& kind : valueKinds())
    if (kind.name == name) return &kind;
  return nullptr;
}

}  // namespace

const std::string& ObjectWrapper::typeNamespace() {
  static const std::string text = DataContract::namespaceUrl(":ObjectWrapper");
  return text;
}

nlohmann::ordered_json ObjectWrapper::toJson() const {
  nlohmann::ordered_json json;
  // ordered_json keeps keys in the order they are first assigned, so the statements here fix the
  // written order.
  json["$type"] = typeNamespace();
  json[kValueType] = valueType;
  std::optional<nlohmann::ordered_json> encoded;
  // Stays empty both for an unknown name and for a value of another kind, for instance a text held
  // under System.Int32.
  if (const auto* kind = kindNamed(valueType)) encoded = kind->encode(value);
  json[kValue] = encoded ? std::move(*encoded) : nlohmann::ordered_json(plainText(value));
  return json;
}

std::expected<ObjectWrapper, JsonDecodingError> ObjectWrapper::fromJson(
    const nlohmann::json& json) {
  auto type = JsonFields::string(json, kValueType);
  if (!type) return std::unexpected(type.error());
  const auto* kind = kindNamed(*type);
  // An unknown name must leave before the check for a value, since such a wrapper may lack one.
  if (kind == nullptr) return ObjectWrapper{std::move(*type), std::string(kUndecodableValue)};
  if (!json.contains(kValue))
    return std::unexpected(
        JsonDecodingError{JsonDecodingError::Kind::MissingKey, std::string(kValue)});
  auto value = kind->decode(json.at(kValue));
  if (!value) return std::unexpected(JsonDecodingError::wrongType(kValue, "a " + *type));
  return ObjectWrapper{std::move(*type), std::move(*value)};
}

std::string ObjectWrapper::description() const {
  PropertiesDescription properties;
  properties.add("namespace", typeNamespace())
      .add("valueType", valueType)
      .add("value", plainText(value));
  return "ObjectWrapper\n" + properties.text();
}

}  // namespace zv::tasks
