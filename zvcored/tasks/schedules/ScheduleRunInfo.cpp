/*
 * Converts the run records between the in-memory map and their JSON text. The file holds one flat
 * array, so writer and reader agree on position alone: an id at each even index, its record right
 * after it. Reading stops at the first bad entry and returns the reason, never a partial map.
 */
#include "zvcored/tasks/schedules/ScheduleRunInfo.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/config/settings/JsonMembers.h"
#include "base/config/util/JsonReader.h"

namespace zv::tasks::ScheduleRunFile {

std::string encode(const ScheduleRunRecords& records) {
  auto array = nlohmann::ordered_json::array();
  for (const auto& [id, record] : records) {
    array.push_back(id.uuidString());
    array.push_back({{"lastRun", JsonMembers::formatInternetDate(record.lastRun)},
                     {"failures", record.failures}});
  }
  return array.dump(2) + "\n";
}

std::expected<ScheduleRunRecords, std::string> decode(std::string_view text) {
  const auto json = JsonReader::parse(text);
  if (!json) return std::unexpected(json.error().description);
  // An odd size means an id without a record. The check also keeps index i + 1 within the array in
  // the loop below.
  if (!json->is_array() || json->size() % 2 != 0)
    return std::unexpected("The schedule records are not a list of item ids and records.");
  ScheduleRunRecords records;
  for (size_t i = 0; i < json->size(); i += 2) {
    const auto& key = (*json)[i];
    const auto& value = (*json)[i + 1];
    const auto id = key.is_string() ? Uuid::parse(key.get<std::string>()) : std::nullopt;
    if (!id) return std::unexpected("Entry " + std::to_string(i) + " is not an item id.");
    if (!value.is_object() || !value.contains("lastRun") || !value.contains("failures"))
      return std::unexpected("The record of " + id->uuidString() + " lacks a member.");
    const auto& lastRun = value["lastRun"];
    const auto& failures = value["failures"];
    const auto date = lastRun.is_string()
                          ? JsonMembers::parseInternetDate(lastRun.get<std::string>())
                          : std::nullopt;
    if (!date) return std::unexpected("The record of " + id->uuidString() + " has no date.");
    // The parser stores non-negative integers as unsigned, so 9223372036854775808 would pass the
    // integer test and then not fit the signed count.
    if (!failures.is_number_integer() ||
        (failures.is_number_unsigned() &&
         failures.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()))
      return std::unexpected("The record of " + id->uuidString() + " has no failure count.");
    // If an id occurs twice, the later record wins.
    records.insert_or_assign(*id,
                             ScheduleRunInfo{std::chrono::floor<std::chrono::microseconds>(*date),
                                             failures.get<std::int64_t>()});
  }
  return records;
}

}  // namespace zv::tasks::ScheduleRunFile
