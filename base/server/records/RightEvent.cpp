/*
 * Writes a right event as a JSON object with its name and refusal flag, and reads it back,
 * reporting the first key that fails.
 */
#include "base/server/records/RightEvent.h"

namespace zv {
namespace {

constexpr std::string_view kRightName = "name";
constexpr std::string_view kNotGranted = "notGranted";

}  // namespace

nlohmann::ordered_json RightEvent::toJson() const {
  nlohmann::ordered_json json;
  json[kRightName] = name;
  json[kNotGranted] = notGranted;
  return json;
}

std::expected<RightEvent, JsonDecodingError> RightEvent::fromJson(const nlohmann::json& json) {
  auto name = JsonFields::string(json, kRightName);
  if (!name) return std::unexpected(name.error());
  // A missing flag is an error, so the struct's default of false never stands in for one.
  auto notGranted = JsonFields::boolean(json, kNotGranted);
  if (!notGranted) return std::unexpected(notGranted.error());
  return RightEvent{std::move(*name), *notGranted};
}

}  // namespace zv
