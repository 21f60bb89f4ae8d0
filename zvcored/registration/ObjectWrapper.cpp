/*
 * Writes and reads a value together with the name of its type. Encoding follows the alternative
 * the variant holds, while decoding follows the type name in the JSON, which picks the scalar or
 * list reader. Either the whole value decodes or the call fails; nothing is partly read.
 */
#include "zvcored/registration/ObjectWrapper.h"

#include "base/contracts/DataContract.h"

namespace zv {
namespace {

constexpr std::string_view kValueType = "ValueType";
constexpr std::string_view kValue = "Value";

// Visitor with one overload for each scalar alternative; the template covers the three list
// alternatives by calling the visitor again on every element. An empty list becomes an empty
// array, not null.
struct Encoder {
  nlohmann::ordered_json operator()(const std::string& text) const { return text; }
  nlohmann::ordered_json operator()(const Uuid& uuid) const { return uuid.uuidString(); }
  nlohmann::ordered_json operator()(std::int32_t number) const { return number; }
  template <typename T>
  nlohmann::ordered_json operator()(const std::vector<T>& values) const {
    auto array = nlohmann::ordered_json::array();
    for (const auto& value : values) array.push_back((*this)(value));
    return array;
  }
};

// The name and the JSON kind must both fit. An unknown name, a malformed GUID or a number out of
// range falls through to the empty result at the end.
std::optional<ObjectWrapper::Value> scalar(const std::string& type, const nlohmann::json& json) {
  if (type == "System.String" && json.is_string()) return json.get<std::string>();
  if (type == "System.Guid" && json.is_string()) {
    if (auto uuid = Uuid::parse(json.get<std::string>())) return *uuid;
  }
  // An unsigned value read as signed would wrap round into the range, so it is read as it is.
  if (type == "System.Int32" && json.is_number_unsigned()) {
    const auto number = json.get<std::uint64_t>();
    // 2147483647 is accepted and 2147483648 refused.
    if (number <= INT32_MAX) return static_cast<std::int32_t>(number);
  } else if (type == "System.Int32" && json.is_number_integer()) {
    // Only signed numbers get here, since the branch above takes every unsigned one for this type.
    const auto number = json.get<std::int64_t>();
    if (number >= INT32_MIN && number <= INT32_MAX) return static_cast<std::int32_t>(number);
  }
  return std::nullopt;
}

// T must be the alternative that scalar yields for the given type name, or std::get throws;
// decodeValue keeps the two paired.
template <typename T>
std::optional<ObjectWrapper::Value> list(const std::string& type, const nlohmann::json& json) {
  if (!json.is_array()) return std::nullopt;
  std::vector<T> values;
  for (const auto& element : json) {
    auto value = scalar(type, element);
    // One bad element refuses the whole list, so positions never shift. An empty array is a valid,
    // empty list.
    if (!value) return std::nullopt;
    values.push_back(std::get<T>(*value));
  }
  return values;
}

std::optional<ObjectWrapper::Value> decodeValue(const std::string& type,
                                                const nlohmann::json& json) {
  if (type == "System.String[]") return list<std::string>("System.String", json);
  if (type == "System.Guid[]") return list<Uuid>("System.Guid", json);
  if (type == "System.Int32[]") return list<std::int32_t>("System.Int32", json);
  return scalar(type, json);
}

}  // namespace

const std::string& ObjectWrapper::typeNamespace() {
  static const std::string text = DataContract::namespaceUrl(":ObjectWrapper");
  return text;
}

nlohmann::ordered_json ObjectWrapper::toJson() const {
  nlohmann::ordered_json json;
  json["$type"] = typeNamespace();
  json[kValueType] = valueType;
  // The type name is written as stored and is not compared with the alternative held, so whoever
  // fills the struct must keep them in step, as guid() does.
  json[kValue] = std::visit(Encoder{}, value);
  return json;
}

std::expected<ObjectWrapper, JsonDecodingError> ObjectWrapper::fromJson(
    const nlohmann::json& json) {
  auto type = JsonFields::string(json, kValueType);
  if (!type) return std::unexpected(type.error());
  // Separates a missing key from an unusable value: an explicit null passes this test and is then
  // refused below as a wrong type.
  if (!json.contains(kValue)) {
    return std::unexpected(
        JsonDecodingError{JsonDecodingError::Kind::MissingKey, std::string(kValue)});
  }
  auto value = decodeValue(*type, json.at(kValue));
  if (!value) {
    return std::unexpected(
        JsonDecodingError{JsonDecodingError::Kind::WrongType, std::string(kValue), "a " + *type});
  }
  return ObjectWrapper{std::move(*type), std::move(*value)};
}

}  // namespace zv
