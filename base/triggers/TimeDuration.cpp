/*
 * Parses ISO 8601 durations into calendar fields and does overflow-checked sums on them.
 * fromIso8601 strips the leading "P", handles the week form by itself, then runs readSection over
 * the date part and, after a "T", over the time part. Both passes consume the same view from the
 * front, so what is left in it shows where reading stopped.
 */
#include "base/triggers/TimeDuration.h"

#include <charconv>

namespace zv {

namespace {

// Reads "<digits><designator>" at the front of `text`; none when it is not there.
struct Part {
  std::int64_t value;
  char designator;
};

// Moves `text` past the part only on success; on failure the view is left as it was.
std::optional<Part> takePart(std::string_view& text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // A number with nothing after it has no designator. A sign is not a digit, so "-1D" stops here
  // too.
  if (digits == 0 || digits == text.size()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + digits, value);
  // A number above the 64-bit range is reported as an error and rejects the part.
  if (error != std::errc() || end != text.data() + digits) return std::nullopt;
  const char designator = text[digits];
  text.remove_prefix(digits + 1);
  return Part{value, designator};
}

// Reads the parts of one section, whose designators must come in the given order.
bool readSection(std::string_view& text, std::string_view designators, DateComponents& result,
                 std::optional<std::int64_t> DateComponents::*const fields[], bool& anyField) {
  size_t next = 0;
  while (!text.empty() && text.front() != 'T') {
    const auto part = takePart(text);
    if (!part) return false;
    // Searching from `next` enforces the order and rejects repeats: in "YMD", M is at 1 and sets
    // next to 2, so a later Y or second M is not found.
    const auto position = designators.find(part->designator, next);
    if (position == std::string_view::npos) return false;
    result.*fields[position] = part->value;
    next = position + 1;
    anyField = true;
  }
  return true;
}

}  // namespace

TimeDuration TimeDuration::days(std::int64_t count) {
  DateComponents components;
  components.day = count;
  return TimeDuration(components);
}

TimeDuration TimeDuration::seconds(std::int64_t count) {
  DateComponents components;
  components.second = count;
  return TimeDuration(components);
}

std::optional<TimeDuration> TimeDuration::fromIso8601(std::string_view text) {
  if (text.empty() || text.front() != 'P') return std::nullopt;
  text.remove_prefix(1);

  DateComponents result;
  // "P2W" gives day 14. "P1D2W" also ends in W, but leaves "2W" unread after the first part and is
  // rejected.
  if (!text.empty() && text.back() == 'W') {
    const auto part = takePart(text);
    std::int64_t days = 0;
    if (!part || !text.empty() || __builtin_mul_overflow(part->value, 7, &days)) {
      return std::nullopt;
    }
    result.day = days;
    return TimeDuration(result);
  }

  static constexpr std::optional<std::int64_t> DateComponents::*kDateFields[] = {
      &DateComponents::year, &DateComponents::month, &DateComponents::day};
  static constexpr std::optional<std::int64_t> DateComponents::*kTimeFields[] = {
      &DateComponents::hour, &DateComponents::minute, &DateComponents::second};
  bool anyField = false;
  if (!readSection(text, "YMD", result, kDateFields, anyField)) return std::nullopt;
  // readSection succeeds only at the end of the text or at a "T", so anything left here starts
  // with "T".
  if (!text.empty()) {
    text.remove_prefix(1);  // the "T"
    bool anyTimeField = false;
    // A bare "T" with no field after it is refused, and so is a second "T", which stops the
    // reading with text left over.
    if (!readSection(text, "HMS", result, kTimeFields, anyTimeField) || !anyTimeField ||
        !text.empty()) {
      return std::nullopt;
    }
    anyField = true;
  }
  if (!anyField) return std::nullopt;
  return TimeDuration(result);
}

std::optional<std::int64_t> TimeDuration::asSeconds() const {
  // Folds from the largest unit down: 1 day, 2 hours, 3 minutes, 4 seconds go 1, 26, 1563, 93784.
  std::int64_t total = components_.day.value_or(0);
  const std::pair<std::int64_t, std::int64_t> steps[] = {
      {24, components_.hour.value_or(0)},
      {60, components_.minute.value_or(0)},
      {60, components_.second.value_or(0)},
  };
  for (const auto& [factor, addend] : steps) {
    if (__builtin_mul_overflow(total, factor, &total) ||
        __builtin_add_overflow(total, addend, &total)) {
      return std::nullopt;
    }
  }
  return total;
}

bool TimeDuration::isZero() const {
  const auto& c = components_;
  // Looks at fields one by one, not at their sum: 1 day with -24 hours makes 0 in asSeconds but is
  // not zero here.
  for (const auto& field :
       {c.year, c.month, c.weekOfYear, c.day, c.hour, c.minute, c.second, c.nanosecond}) {
    if (field.value_or(0) != 0) return false;
  }
  return true;
}

std::optional<DateComponents> operator+(const DateComponents& left, const TimeDuration& right) {
  return DateComponents::combine(left, right.components(), 1);
}

std::optional<DateComponents> operator-(const DateComponents& left, const TimeDuration& right) {
  return DateComponents::combine(left, right.components(), -1);
}

}  // namespace zv
