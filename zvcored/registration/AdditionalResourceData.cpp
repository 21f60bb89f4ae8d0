/*
 * Converts a registration's key-value items to and from a bare JSON array, keeping their order and
 * leaving each item's own encoding to ResourceKeyValuePair.
 */
#include "zvcored/registration/AdditionalResourceData.h"

namespace zv {

AdditionalResourceData AdditionalResourceData::withAzureDeviceId(const Uuid& deviceId) {
  return {{ResourceKeyValuePair{"AzureDeviceId", tasks::ObjectWrapper::guid(deviceId)}}};
}

nlohmann::ordered_json AdditionalResourceData::toJson() const {
  auto array = nlohmann::ordered_json::array();
  for (const auto& pair : contents) array.push_back(pair.toJson());
  return array;
}

std::expected<AdditionalResourceData, JsonDecodingError> AdditionalResourceData::fromJson(
    const nlohmann::json& json) {
  if (!json.is_array()) {
    return std::unexpected(JsonDecodingError{JsonDecodingError::Kind::WrongType, "", "an array"});
  }
  AdditionalResourceData data;
  for (const auto& element : json) {
    auto pair = ResourceKeyValuePair::fromJson(element);
    // The first bad element fails the whole array, so a caller gets either all items in order or
    // an error; an empty array gives empty contents.
    if (!pair) return std::unexpected(pair.error());
    data.contents.push_back(std::move(*pair));
  }
  return data;
}

}  // namespace zv
