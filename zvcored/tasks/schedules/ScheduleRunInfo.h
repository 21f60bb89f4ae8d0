#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "base/config/util/Uuid.h"
#include "base/triggers/TimeZone.h"

namespace zv::tasks {

// The last recorded run of a scheduled command.
struct ScheduleRunInfo {
  Instant lastRun;  // when it ended, to the second
  // Consecutive recorded runs whose command could not be resolved; 0 after any other run.
  std::int64_t failures = 0;

  friend bool operator==(const ScheduleRunInfo&, const ScheduleRunInfo&) = default;
};

using ScheduleRunRecords = std::map<Uuid, ScheduleRunInfo>;

// The run-record file "schedules.json": one pretty-printed JSON array in which each item id (as
// upper-case text) is followed by its record, {"lastRun": "2025-03-01T08:00:05Z", "failures": 0}.
namespace ScheduleRunFile {

std::string encode(const ScheduleRunRecords& records);
// Both members of every record are required; the reason otherwise.
std::expected<ScheduleRunRecords, std::string> decode(std::string_view text);

}  // namespace ScheduleRunFile
}  // namespace zv::tasks
