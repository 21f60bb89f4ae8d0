#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/triggers/TimeZone.h"

namespace zv {

// Calendar fields, each optional, holding exactly what was put in: nothing is derived or
// normalised until a Calendar turns the record into an instant.
struct DateComponents {
  std::optional<TimeZone> timeZone;
  std::optional<std::int64_t> year;
  std::optional<std::int64_t> month;
  std::optional<std::int64_t> day;
  std::optional<std::int64_t> hour;
  std::optional<std::int64_t> minute;
  std::optional<std::int64_t> second;
  std::optional<std::int64_t> nanosecond;
  // 1 is Sunday, 7 Saturday.
  std::optional<std::int64_t> weekday;
  std::optional<std::int64_t> weekOfYear;

  bool isEmpty() const;
  // The fields that are present, for log lines: "timeZone: Europe/Berlin year: 2024 month: 1".
  std::string description() const;

  // Field-wise left + right × multiplier over nanosecond, second, minute, hour, day, weekOfYear,
  // month and year, all eight present in the result, absent ones counting 0; the result keeps
  // the left side's time zone and nothing else. None when a field overflows.
  static std::optional<DateComponents> combine(const DateComponents& left,
                                               const DateComponents& right,
                                               std::int64_t multiplier);

  friend bool operator==(const DateComponents&, const DateComponents&) = default;
};

}  // namespace zv
