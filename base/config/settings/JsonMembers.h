#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/config/util/Uuid.h"

// Strict readers of optional members of a JSON object, for the agent's settings files: a member
// that is absent or null gives nothing; one of the wrong type is an error naming the member.
namespace zv::JsonMembers {

using Date = std::chrono::system_clock::time_point;
template <typename T>
using Member = std::expected<std::optional<T>, std::string>;

Member<std::string> text(const nlohmann::json& object, const char* key);
Member<double> number(const nlohmann::json& object, const char* key);
// An integer in the signed 64-bit range; a JSON Boolean or a fraction is refused.
Member<std::int64_t> integer(const nlohmann::json& object, const char* key);
Member<bool> boolean(const nlohmann::json& object, const char* key);
Member<Uuid> guid(const nlohmann::json& object, const char* key);
Member<std::vector<Uuid>> guids(const nlohmann::json& object, const char* key);
// An internet date-time with a zone designator and no fractional seconds.
Member<Date> date(const nlohmann::json& object, const char* key);

std::optional<Date> parseInternetDate(const std::string& text);
// "2024-01-31T08:15:00Z"
std::string formatInternetDate(Date date);

// Pretty-printed JSON with "/" escaped as "\/", the form the settings files have always had.
std::string writeSettingsJson(const nlohmann::ordered_json& value);

}  // namespace zv::JsonMembers
