/*
 * Turns the text of a trigger element's children into boundaries, durations, numbers, flags and
 * day sets. A read first picks the one child of the wanted name, then hands its direct text to a
 * converter. A duration, number or flag that does not convert comes back as a TriggerError
 * carrying the element's name, and the caller passes it on. Date boundaries differ: one that
 * cannot be parsed is logged and becomes none, so it does not fail the trigger. Apart from the
 * logger, nothing is kept between calls.
 */
#include "base/triggers/TriggerXmlReader.h"

#include <charconv>

#include "base/config/log/LogCategories.h"
#include "base/xml/XmlReaderByPath.h"

namespace zv {

namespace {

constexpr std::string_view kNilAttribute = "i:nil";

const platform::Logger& triggerXmlLog() {
  static const platform::Logger log = commonLogger(LogCategory::xmlBasedTrigger);
  return log;
}

std::optional<XmlNode> child(const XmlNode& parent, std::string_view name) {
  return XmlReaderByPath::uniqueElement(parent, {name});
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Does no bounds check: the caller must make sure that `position + count` lies within the text.
// Counts of 4 and 2 keep the value far below overflow.
std::optional<std::int64_t> digitsAt(std::string_view text, size_t position, size_t count) {
  std::int64_t value = 0;
  for (size_t i = position; i < position + count; ++i) {
    if (!isDigit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// A valid "yyyy-mm-ddThh:mm:ss" starting at `position`.
std::optional<LocalTime> dateTimeAt(std::string_view text, size_t position) {
  // Four year digits, five two-digit fields and five separators make 19 characters. This length
  // check has to come first, because the reads below index the text directly.
  constexpr size_t kLength = 19;
  if (position + kLength > text.size()) return std::nullopt;
  const auto at = [&](size_t offset, char expected) { return text[position + offset] == expected; };
  if (!at(4, '-') || !at(7, '-') || !at(10, 'T') || !at(13, ':') || !at(16, ':')) {
    return std::nullopt;
  }
  const auto year = digitsAt(text, position, 4);
  const auto month = digitsAt(text, position + 5, 2);
  const auto day = digitsAt(text, position + 8, 2);
  const auto hour = digitsAt(text, position + 11, 2);
  const auto minute = digitsAt(text, position + 14, 2);
  const auto second = digitsAt(text, position + 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Digits alone do not make a date: "2023-02-29" gets this far and is refused by ok(). A second
  // of 60 is refused too.
  const date::year_month_day civil{date::year(static_cast<int>(*year)),
                                   date::month(static_cast<unsigned>(*month)),
                                   date::day(static_cast<unsigned>(*day))};
  if (!civil.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  return LocalTime(date::local_days(civil)) + std::chrono::hours(*hour) +
         std::chrono::minutes(*minute) + std::chrono::seconds(*second);
}

// Tries every position, so text around the date-time does no harm. With `followedByZ`, a valid
// date-time lacking the "Z" is passed over and the scan goes on: in "2024-01-01T08:00:00
// 2024-01-02T09:00:00Z" the second one is found.
std::optional<LocalTime> firstDateTime(std::string_view text, bool followedByZ) {
  for (size_t position = 0; position < text.size(); ++position) {
    const auto found = dateTimeAt(text, position);
    if (!found) continue;
    if (!followedByZ) return found;
    // The date-time may end the text, so the index is checked before the character after it is
    // read.
    if (position + 19 < text.size() && text[position + 19] == 'Z') return found;
  }
  return std::nullopt;
}

// A missing or empty attribute means not nil. Empty text is the one input booleanValue refuses,
// and it is already handled here, so the fallback to false changes no other outcome.
bool isNil(const XmlNode& element) {
  const auto value = element.attribute(kNilAttribute);
  if (!value || value->empty()) return false;
  return TriggerXmlReader::booleanValue(*value, kNilAttribute).value_or(false);
}

// A missing element and an unreadable date both give none; only the second leaves a log entry.
std::optional<DateComponents> boundary(const XmlNode& trigger, std::string_view name,
                                       const Calendar& calendar) {
  const auto element = child(trigger, name);
  if (!element) return std::nullopt;
  const auto instant = TriggerXmlReader::dateValue(element->directText(), calendar.timeZone());
  if (!instant) return std::nullopt;
  auto components = calendar.components(*instant);
  // The text gives whole seconds and no weekday, so both fields are cleared and the boundary holds
  // only what was written.
  components.nanosecond.reset();
  components.weekday.reset();
  return components;
}

// Empty text is a zero duration, not an error. Other text must parse as ISO 8601, and the error
// carries both the name and the offending text.
std::expected<TimeDuration, TriggerError> durationText(std::string_view text,
                                                       std::string_view name) {
  if (text.empty()) return TimeDuration();
  if (auto duration = TimeDuration::fromIso8601(text)) return *duration;
  return std::unexpected(
      TriggerError{TriggerErrorCode::TypeConversion, std::string(name), std::string(text)});
}

// A child of "Repetition" that "i:nil" marks as nil, or that is missing, has no value.
std::optional<XmlNode> repetitionValue(const XmlNode& repetition, std::string_view name) {
  const auto element = child(repetition, name);
  if (!element || isNil(*element)) return std::nullopt;
  return element;
}

}  // namespace

// The boundaries are optional, but "Repetition" must occur exactly once. An empty "Repetition" is
// enough and yields the default pattern.
std::expected<TriggerBase, TriggerError> TriggerXmlReader::baseProperties(
    const XmlNode& trigger, const Calendar& calendar) {
  auto start = boundary(trigger, "StartBoundary", calendar);
  auto end = boundary(trigger, "EndBoundary", calendar);
  const auto repetition = child(trigger, "Repetition");
  if (!repetition) {
    return std::unexpected(TriggerError{TriggerErrorCode::InvalidNode, "Repetition", ""});
  }
  auto pattern = repetitionPattern(*repetition);
  if (!pattern) return std::unexpected(pattern.error());
  return TriggerBase{std::move(start), std::move(end), std::move(*pattern)};
}

// The whole text is searched for a "Z" time before any other is considered, so a later UTC time
// wins over an earlier local one. In the UTC branch the wall-clock count is reused unchanged as
// the instant. "2024-03-01T08:00:00+02:00" has no "Z" and is read as 08:00 in `zone`.
std::optional<Instant> TriggerXmlReader::dateValue(std::string_view text, const TimeZone& zone) {
  if (const auto utc = firstDateTime(text, true)) return Instant(utc->time_since_epoch());
  if (const auto local = firstDateTime(text, false)) return zone.instantOf(*local);
  triggerXmlLog().error("Could not parse date \"{}\"", text);
  return std::nullopt;
}

// Fields that are missing or nil keep the defaults of RepetitionPattern, and the first bad value
// ends the read. Empty elements not marked nil differ by type: an empty "Duration" or "Interval"
// becomes zero, while an empty "StopAtDurationEnd" is a NoValue error.
std::expected<RepetitionPattern, TriggerError> TriggerXmlReader::repetitionPattern(
    const XmlNode& repetition) {
  RepetitionPattern result;
  if (const auto element = repetitionValue(repetition, "Duration")) {
    auto value = durationText(element->directText(), "Duration");
    if (!value) return std::unexpected(value.error());
    result.duration = *value;
  }
  if (const auto element = repetitionValue(repetition, "Interval")) {
    auto value = durationText(element->directText(), "Interval");
    if (!value) return std::unexpected(value.error());
    result.interval = *value;
  }
  if (const auto element = repetitionValue(repetition, "StopAtDurationEnd")) {
    auto value = booleanValue(element->directText(), "StopAtDurationEnd");
    if (!value) return std::unexpected(value.error());
    result.stopAtDurationEnd = *value;
  }
  return result;
}

std::expected<std::optional<TimeDuration>, TriggerError> TriggerXmlReader::duration(
    const XmlNode& parent, std::string_view name) {
  const auto element = child(parent, name);
  // This is a success holding no value, which callers must tell apart from an error.
  if (!element) return std::nullopt;
  auto value = durationText(element->directText(), name);
  if (!value) return std::unexpected(value.error());
  return *value;
}

// Only absence gives 1; an empty element is a NoValue error. The range is not checked, so zero and
// negative numbers reach the caller.
std::expected<std::int64_t, TriggerError> TriggerXmlReader::intervalOrOne(const XmlNode& parent,
                                                                          std::string_view name) {
  const auto element = child(parent, name);
  if (!element) return 1;
  return integerValue(element->directText(), name);
}

std::optional<std::string> TriggerXmlReader::text(const XmlNode& parent, std::string_view name) {
  const auto element = child(parent, name);
  if (!element) return std::nullopt;
  return element->directText();
}

// Absent and repeated elements both end as InvalidNode, since child() finds neither.
std::expected<DaysOfWeek, TriggerError> TriggerXmlReader::daysOfWeek(const XmlNode& parent) {
  const auto element = child(parent, "DaysOfWeek");
  if (!element)
    return std::unexpected(TriggerError{TriggerErrorCode::InvalidNode, "DaysOfWeek", ""});
  return DaysOfWeek::fromText(element->directText());
}

std::expected<bool, TriggerError> TriggerXmlReader::booleanValue(std::string_view text,
                                                                 std::string_view name) {
  if (text.empty())
    return std::unexpected(TriggerError{TriggerErrorCode::NoValue, std::string(name), ""});
  // Traced by example: " +01" skips the space, the sign and the zero, stops at "1" and is true.
  // "0yes" stops at "y" and is true, while "false" and "on" stop at a letter outside the list and
  // are false. Non-empty text never gives an error.
  size_t position = 0;
  while (position < text.size() &&
         (text[position] == ' ' || (text[position] >= '\t' && text[position] <= '\r'))) {
    ++position;
  }
  if (position < text.size() && (text[position] == '+' || text[position] == '-')) ++position;
  while (position < text.size() && text[position] == '0') ++position;
  // Text used up by the skipping, such as "00" or a lone space, is false. The test also keeps the
  // next read inside the text.
  if (position == text.size()) return false;
  const char first = text[position];
  return first == 'T' || first == 't' || first == 'Y' || first == 'y' ||
         (first >= '1' && first <= '9');
}

std::expected<std::int64_t, TriggerError> TriggerXmlReader::integerValue(std::string_view text,
                                                                         std::string_view name) {
  if (text.empty())
    return std::unexpected(TriggerError{TriggerErrorCode::NoValue, std::string(name), ""});
  const auto failure = std::unexpected(
      TriggerError{TriggerErrorCode::TypeConversion, std::string(name), std::string(text)});
  const bool hasSign = text.front() == '+' || text.front() == '-';
  const auto digits = text.substr(hasSign ? 1 : 0);
  if (digits.empty()) return failure;
  // Checking each character after the sign refuses "+-5", which from_chars would otherwise accept
  // as -5 once the plus is dropped.
  for (const char c : digits) {
    if (!isDigit(c)) return failure;
  }
  // from_chars takes a minus sign but no plus sign.
  const auto number = text.front() == '-' ? text : digits;
  // The minus sign is parsed together with the digits, so the lowest value, -9223372036854775808,
  // is accepted. 9223372036854775808 is out of range and becomes a TypeConversion error.
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return failure;
  return value;
}

}  // namespace zv
