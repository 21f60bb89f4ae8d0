#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/triggers/DateComponents.h"

namespace zv {

// A span of time given as calendar fields (years, months, days, hours, minutes, seconds), added
// to date components field by field.
class TimeDuration {
 public:
  TimeDuration() = default;
  explicit TimeDuration(DateComponents components) : components_(std::move(components)) {}

  static TimeDuration days(std::int64_t count);
  static TimeDuration seconds(std::int64_t count);
  // An ISO 8601 duration: "P", then optional years "Y", months "M" and days "D", then after "T"
  // optional hours "H", minutes "M" and seconds "S", each a whole number; or "P" and a number of
  // weeks "W", which counts as seven days each. At least one field; nothing before or after.
  static std::optional<TimeDuration> fromIso8601(std::string_view text);

  const DateComponents& components() const { return components_; }

  // ((day × 24 + hour) × 60 + minute) × 60 + second, absent fields 0; years, months and
  // nanoseconds do not count. None when the sum overflows.
  std::optional<std::int64_t> asSeconds() const;
  // Every field zero or absent, years and months included: a duration that moves nothing.
  bool isZero() const;
  std::string description() const { return components_.description(); }

  friend bool operator==(const TimeDuration&, const TimeDuration&) = default;

 private:
  DateComponents components_;
};

// Field-wise sums, not normalised (31 January plus one day is day 32 of January until it becomes
// an instant). None when a field overflows.
std::optional<DateComponents> operator+(const DateComponents& left, const TimeDuration& right);
std::optional<DateComponents> operator-(const DateComponents& left, const TimeDuration& right);

}  // namespace zv
