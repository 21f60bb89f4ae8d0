/*
 * Reads optional members in a fixed order: the record must be an object, then an absent key gives
 * an empty optional, and only then is the value's type checked. Errors are passed on, so a
 * malformed value is never mistaken for a missing one.
 */
#include "zvcored/clientitems/WireFields.h"

namespace zv::WireFields {
namespace {

bool isAbsent(const nlohmann::json& json, std::string_view key) {
  const auto found = json.find(key);
  return found == json.end() || found->is_null();
}

}  // namespace

JsonFields::Result<std::optional<std::string>> optionalString(const nlohmann::json& json,
                                                              std::string_view key) {
  // Needed before the lookup: find() on a JSON value that is not an object reports the key as not
  // found, and the record would pass as one without the member.
  if (auto object = JsonFields::requireObject(json); !object)
    return std::unexpected(object.error());
  if (isAbsent(json, key)) return std::nullopt;
  auto value = JsonFields::string(json, key);
  if (!value) return std::unexpected(value.error());
  return std::move(*value);
}

JsonFields::Result<std::optional<Uuid>> optionalUuid(const nlohmann::json& json,
                                                     std::string_view key) {
  if (auto object = JsonFields::requireObject(json); !object)
    return std::unexpected(object.error());
  if (isAbsent(json, key)) return std::nullopt;
  auto value = JsonFields::uuid(json, key);
  if (!value) return std::unexpected(value.error());
  return *value;
}

JsonFields::Result<std::optional<std::vector<std::string>>> optionalStrings(
    const nlohmann::json& json, std::string_view key) {
  if (auto object = JsonFields::requireObject(json); !object)
    return std::unexpected(object.error());
  if (isAbsent(json, key)) return std::nullopt;
  const auto& array = json.at(key);
  if (!array.is_array())
    return std::unexpected(JsonDecodingError::wrongType(key, "an array of strings"));
  // An empty array gives a present but empty list, unlike a missing key.
  std::vector<std::string> texts;
  texts.reserve(array.size());
  for (const auto& element : array) {
    // One wrong element refuses the whole list, null included: ["a", null] is an error, not a list
    // of one.
    if (!element.is_string())
      return std::unexpected(JsonDecodingError::wrongType(key, "an array of strings"));
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

}  // namespace zv::WireFields
