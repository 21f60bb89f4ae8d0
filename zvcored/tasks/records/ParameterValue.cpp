/*
 * Reads and writes a task's parameter as a JSON object with a name and a nested wrapper. The
 * typing of the value is left to ObjectWrapper, whose decoding errors pass through unchanged; an
 * unknown type name therefore does not make the parameter fail.
 */
#include "zvcored/tasks/records/ParameterValue.h"

#include "base/config/util/StringHelpers.h"
#include "base/contracts/DataContract.h"

namespace zv::tasks {

const std::string& ParameterValue::typeNamespace() {
  static const std::string text = DataContract::parameterNamespaceUrl(":ParameterValue");
  return text;
}

nlohmann::ordered_json ParameterValue::toJson() const {
  nlohmann::ordered_json json;
  json["$type"] = typeNamespace();
  json["Value"] = value.toJson();
  json["Name"] = name;
  return json;
}

std::expected<ParameterValue, JsonDecodingError> ParameterValue::fromJson(
    const nlohmann::json& json) {
  if (auto object = JsonFields::requireObject(json); !object)
    return std::unexpected(object.error());
  // The wrapper can have an inner "Value" of its own, so a missing-key error naming "Value" can
  // stem from either level.
  if (!json.contains("Value"))
    return std::unexpected(JsonDecodingError{JsonDecodingError::Kind::MissingKey, "Value"});
  auto value = ObjectWrapper::fromJson(json.at("Value"));
  if (!value) return std::unexpected(value.error());
  auto name = JsonFields::string(json, "Name");
  if (!name) return std::unexpected(name.error());
  return ParameterValue{std::move(*value), std::move(*name)};
}

std::string ParameterValue::description() const {
  PropertiesDescription properties;
  properties.add("namespace", typeNamespace()).add("value", value.description()).add("name", name);
  return "ParameterValue\n" + properties.text();
}

}  // namespace zv::tasks
