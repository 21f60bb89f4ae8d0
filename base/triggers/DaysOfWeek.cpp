/*
 * Turns day names into bit sets and maps between set bits, calendar weekday numbers and list
 * positions.
 */
#include "base/triggers/DaysOfWeek.h"

#include <optional>

namespace zv {

namespace {

std::optional<DaysOfWeek> dayNamed(std::string_view name) {
  static constexpr std::pair<std::string_view, DaysOfWeek> kNames[] = {
      {"Sunday", DaysOfWeek::sunday},     {"Monday", DaysOfWeek::monday},
      {"Tuesday", DaysOfWeek::tuesday},   {"Wednesday", DaysOfWeek::wednesday},
      {"Thursday", DaysOfWeek::thursday}, {"Friday", DaysOfWeek::friday},
      {"Saturday", DaysOfWeek::saturday}, {"Weekdays", DaysOfWeek::weekdays},
      {"Weekend", DaysOfWeek::weekend},   {"AllDays", DaysOfWeek::allDays},
  };
  for (const auto& [known, days] : kNames) {
    if (known == name) return days;
  }
  return std::nullopt;
}

}  // namespace

std::array<DaysOfWeek, 7> DaysOfWeek::allCases() {
  return {sunday, monday, tuesday, wednesday, thursday, friday, saturday};
}

// Cuts the text at each space and merges the pieces by OR, so repeats do no harm: "Monday Friday"
// gives 2 | 32 = 34.
std::expected<DaysOfWeek, TriggerError> DaysOfWeek::fromText(std::string_view text) {
  DaysOfWeek result;
  std::string_view rest = text;
  while (true) {
    const auto space = rest.find(' ');
    // For the last piece, space is npos and substr takes all that is left. After a trailing space
    // that is an empty piece, which matches no name and fails.
    const auto days = dayNamed(rest.substr(0, space));
    if (!days) {
      return std::unexpected(
          TriggerError{TriggerErrorCode::UnrecognizedDayOfTheWeek, std::string(text), ""});
    }
    result.insert(*days);
    if (space == std::string_view::npos) return result;
    rest.remove_prefix(space + 1);
  }
}

// The range check also keeps the shift count within 0 to 6; weekday 4 tests bit 1 << 3 = 8,
// Wednesday.
bool DaysOfWeek::containsWeekday(std::int64_t weekday) const {
  if (weekday < 1 || weekday > 7) return false;
  return contains(DaysOfWeek(std::int64_t{1} << (weekday - 1)));
}

// Compares whole values, so a set of several days, such as weekdays (62), or an empty one gives 7.
int DaysOfWeek::zeroIndex() const {
  const auto cases = allCases();
  for (int index = 0; index < 7; ++index) {
    if (cases[index] == *this) return index;
  }
  return 7;
}

}  // namespace zv
