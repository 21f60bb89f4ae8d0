/*
 * Tests, prints and adds up records of optional calendar fields by walking tables of member
 * pointers instead of naming each field in each method. One table serves isEmpty and description,
 * the other serves combine.
 */
#include "base/triggers/DateComponents.h"

#include <fmt/format.h>

namespace zv {

namespace {

using Field = std::optional<std::int64_t> DateComponents::*;

struct NamedField {
  const char* name;
  Field field;
};

// The order here is the order of the printed text. A field missing from this table would be
// invisible to both isEmpty and description.
constexpr NamedField kFields[] = {
    {"year", &DateComponents::year},
    {"month", &DateComponents::month},
    {"day", &DateComponents::day},
    {"hour", &DateComponents::hour},
    {"minute", &DateComponents::minute},
    {"second", &DateComponents::second},
    {"nanosecond", &DateComponents::nanosecond},
    {"weekday", &DateComponents::weekday},
    {"weekOfYear", &DateComponents::weekOfYear},
};

// The weekday is left out because it names a position in the week, not an amount that can be
// added.
constexpr Field kSummedFields[] = {
    &DateComponents::nanosecond, &DateComponents::second, &DateComponents::minute,
    &DateComponents::hour,       &DateComponents::day,    &DateComponents::weekOfYear,
    &DateComponents::month,      &DateComponents::year,
};

}  // namespace

// Presence counts, not value: an hour of 0 or a time zone alone makes the record non-empty.
bool DateComponents::isEmpty() const {
  if (timeZone) return false;
  for (const auto& named : kFields) {
    if ((this->*named.field).has_value()) return false;
  }
  return true;
}

std::string DateComponents::description() const {
  std::string text;
  if (timeZone) text = "timeZone: " + timeZone->identifier();
  for (const auto& named : kFields) {
    const auto& value = this->*named.field;
    if (!value) continue;
    if (!text.empty()) text += ' ';
    text += fmt::format("{}: {}", named.name, *value);
  }
  return text;
}

std::optional<DateComponents> DateComponents::combine(const DateComponents& left,
                                                      const DateComponents& right,
                                                      std::int64_t multiplier) {
  DateComponents result;
  result.timeZone = left.timeZone;
  for (const auto field : kSummedFields) {
    std::int64_t scaled = 0;
    std::int64_t sum = 0;
    // Nothing carries over: hour 23 plus 2 × 3 gives hour 29, and a multiplier of -1 subtracts. A
    // product that overflows fails even if the sum would have fitted.
    if (__builtin_mul_overflow((right.*field).value_or(0), multiplier, &scaled) ||
        __builtin_add_overflow((left.*field).value_or(0), scaled, &sum)) {
      return std::nullopt;
    }
    result.*field = sum;
  }
  return result;
}

}  // namespace zv
