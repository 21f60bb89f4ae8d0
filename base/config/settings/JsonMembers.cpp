/*
 * Reads typed values out of a parsed JSON object and turns dates and settings back into text. The
 * readers share one path: look the member up, answer "nothing" when it is absent or null, an error
 * text when its type or value is wrong, and the converted value otherwise. So a caller can keep a
 * default for a missing member and still report a bad one. No state is kept between calls apart
 * from one compiled date pattern.
 */
#include "base/config/settings/JsonMembers.h"

#include <date/date.h>

#include <cmath>
#include <regex>

namespace zv::JsonMembers {
namespace {

std::string typeError(const char* key, const char* expected) {
  return std::string("The member \"") + key + "\" is not " + expected + ".";
}

// The pointer refers into the caller's object, so it is valid only while that object lives
// unchanged. An explicit null counts as absent, not as a wrong type.
const nlohmann::json* present(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

}  // namespace

Member<std::string> text(const nlohmann::json& object, const char* key) {
  const auto* value = present(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) return std::unexpected(typeError(key, "a string"));
  return value->get<std::string>();
}

Member<double> number(const nlohmann::json& object, const char* key) {
  const auto* value = present(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_number()) return std::unexpected(typeError(key, "a number"));
  return value->get<double>();
}

Member<std::int64_t> integer(const nlohmann::json& object, const char* key) {
  const auto* value = present(object, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_integer()) {
    // The library's integer test also accepts unsigned values, so one above INT64_MAX must be
    // refused here or the conversion below would turn it negative.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > INT64_MAX)
      return std::unexpected(typeError(key, "an integer in range"));
    return value->get<std::int64_t>();
  }
  if (value->is_number_float()) {
    const double number = value->get<double>();
    // Whole floats pass: 30.0 gives 30, while 30.5 is an error. The upper bound is exclusive
    // because 2^63 is a double but does not fit in 64 signed bits, and casting it would be
    // undefined.
    if (std::trunc(number) == number && number >= -9.2233720368547758e18 &&
        number < 9.2233720368547758e18)
      return static_cast<std::int64_t>(number);
  }
  return std::unexpected(typeError(key, "an integer"));
}

Member<bool> boolean(const nlohmann::json& object, const char* key) {
  const auto* value = present(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_boolean()) return std::unexpected(typeError(key, "a Boolean"));
  return value->get<bool>();
}

Member<Uuid> guid(const nlohmann::json& object, const char* key) {
  const auto* value = present(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) return std::unexpected(typeError(key, "a GUID string"));
  auto parsed = Uuid::parse(value->get<std::string>());
  if (!parsed) return std::unexpected(typeError(key, "a valid GUID"));
  return *parsed;
}

// One bad item rejects the whole list. An empty array gives an empty list, which differs from the
// "nothing" of an absent member.
Member<std::vector<Uuid>> guids(const nlohmann::json& object, const char* key) {
  const auto* value = present(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_array()) return std::unexpected(typeError(key, "an array of GUIDs"));
  std::vector<Uuid> result;
  for (const auto& item : *value) {
    auto parsed = item.is_string() ? Uuid::parse(item.get<std::string>()) : std::nullopt;
    if (!parsed) return std::unexpected(typeError(key, "an array of valid GUIDs"));
    result.push_back(*parsed);
  }
  return result;
}

Member<Date> date(const nlohmann::json& object, const char* key) {
  const auto* value = present(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) return std::unexpected(typeError(key, "a date string"));
  auto parsed = parseInternetDate(value->get<std::string>());
  if (!parsed) return std::unexpected(typeError(key, "a valid date"));
  return *parsed;
}

std::optional<Date> parseInternetDate(const std::string& text) {
  static const std::regex pattern(
      R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(Z|([+-])(\d{2}):?(\d{2}))$)");
  std::smatch match;
  if (!std::regex_match(text, match, pattern)) return std::nullopt;
  const auto number = [&](int index) { return std::stoi(match[index].str()); };
  const date::year_month_day day{date::year{number(1)},
                                 date::month{static_cast<unsigned>(number(2))},
                                 date::day{static_cast<unsigned>(number(3))}};
  // Second 60 is let through for leap seconds and rolls over: 23:59:60 becomes 00:00:00 of the
  // next day.
  if (!day.ok() || number(4) > 23 || number(5) > 59 || number(6) > 60) return std::nullopt;
  auto time = date::sys_days(day) + std::chrono::hours(number(4)) +
              std::chrono::minutes(number(5)) + std::chrono::seconds(number(6));
  // Groups 8 to 10 are empty after "Z", and std::stoi would throw on them, so they are read only
  // here.
  if (match[7] != "Z") {
    if (number(9) > 23 || number(10) > 59) return std::nullopt;
    const auto offset = std::chrono::hours(number(9)) + std::chrono::minutes(number(10));
    // Local time minus its offset is UTC: 12:00:00+02:00 becomes 10:00:00.
    time = match[8] == "+" ? time - offset : time + offset;
  }
  return std::chrono::time_point_cast<Date::duration>(time);
}

std::string formatInternetDate(Date value) {
  // Flooring to whole seconds keeps fractional digits out of the text, which parseInternetDate
  // would refuse.
  return date::format("%Y-%m-%dT%H:%M:%SZ", std::chrono::floor<std::chrono::seconds>(value));
}

std::string writeSettingsJson(const nlohmann::ordered_json& value) {
  const std::string text = value.dump(2);
  std::string escaped;
  escaped.reserve(text.size());
  // Outside strings JSON has no "/", so every one of them is inside a string.
  for (char c : text) {
    // "\/" is a valid JSON escape, so a parser reads back the same string.
    if (c == '/') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace zv::JsonMembers
