/*
 * Converts a key and its typed value to and from a JSON object; decoding ignores "$type" and stops
 * at the first field that fails.
 */
#include "zvcored/registration/ResourceKeyValuePair.h"

#include "base/contracts/DataContract.h"

namespace zv {

const std::string& ResourceKeyValuePair::typeNamespace() {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid.
  static const std::string text = DataContract::agentNamespaceUrl(":ResourceKeyValuePair");
  return text;
}

nlohmann::ordered_json ResourceKeyValuePair::toJson() const {
  nlohmann::ordered_json json;
  json["$type"] = typeNamespace();
  json["Key"] = key;
  json["Value"] = value.toJson();
  return json;
}

std::expected<ResourceKeyValuePair, JsonDecodingError> ResourceKeyValuePair::fromJson(
    const nlohmann::json& json) {
  auto key = JsonFields::string(json, "Key");
  if (!key) return std::unexpected(key.error());
  // Tested first because at() throws on an absent key; a "Value" of null passes and is left to
  // ObjectWrapper to judge.
  if (!json.contains("Value")) {
    return std::unexpected(JsonDecodingError{JsonDecodingError::Kind::MissingKey, "Value"});
  }
  auto value = tasks::ObjectWrapper::fromJson(json.at("Value"));
  if (!value) return std::unexpected(value.error());
  return ResourceKeyValuePair{std::move(*key), std::move(*value)};
}

}  // namespace zv
