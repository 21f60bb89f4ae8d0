/*
 * Converts the operating-system family to and from its JSON record and to log text. The family is
 * written as a bare number, and decoding accepts only numbers that match an enumerator.
 */
#include "zvcored/registration/OSInformation.h"

#include "base/config/util/StringHelpers.h"
#include "base/contracts/DataContract.h"

namespace zv {
namespace {

constexpr std::string_view kOSType = "OSType";

}  // namespace

const std::string& OSInformation::typeNamespace() {
  static const std::string text = DataContract::agentNamespaceUrl(":OSInformation");
  return text;
}

nlohmann::ordered_json OSInformation::toJson() const {
  nlohmann::ordered_json json;
  // Set before "$type" because the ordered JSON type writes keys in insertion order.
  json[kOSType] = static_cast<int>(osType);
  json["$type"] = typeNamespace();
  return json;
}

std::expected<OSInformation, JsonDecodingError> OSInformation::fromJson(
    const nlohmann::json& json) {
  auto value = JsonFields::integer(json, kOSType);
  if (!value) return std::unexpected(value.error());
  // Checked before the cast, so the enum never holds a value without a name: 2 becomes nix, while
  // 3 and -1 are refused as a wrong type.
  if (*value < 0 || *value > 2) {
    return std::unexpected(
        JsonDecodingError{JsonDecodingError::Kind::WrongType, std::string(kOSType), "0, 1 or 2"});
  }
  return OSInformation{static_cast<OSType>(*value)};
}

std::string OSInformation::description() const {
  PropertiesDescription properties;
  properties.add("osType", std::to_string(static_cast<int>(osType)))
      .add("namespace", typeNamespace());
  return "OS Information\n" + properties.text();
}

}  // namespace zv
