#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/triggers/Calendar.h"
#include "base/triggers/DaysOfWeek.h"
#include "base/triggers/RepetitionPattern.h"
#include "base/triggers/TimeDuration.h"
#include "base/triggers/TriggerBase.h"
#include "base/triggers/TriggerError.h"
#include "base/xml/XmlNode.h"

namespace zv {

// Reads the values of one "Trigger" element. Child elements are found by local name; one that
// occurs more than once counts as absent. An element's text is the text directly inside it,
// untouched.
class TriggerXmlReader {
 public:
  // "StartBoundary", "EndBoundary" and "Repetition", the boundaries taken in the calendar's zone.
  static std::expected<TriggerBase, TriggerError> baseProperties(const XmlNode& trigger,
                                                                 const Calendar& calendar);

  // The first "yyyy-mm-ddThh:mm:ss" directly followed by "Z" anywhere in the text, read as UTC;
  // else the first one without, read as wall-clock time in `zone` (an offset after it is not
  // applied); else none, logged.
  static std::optional<Instant> dateValue(std::string_view text, const TimeZone& zone);

  static std::expected<RepetitionPattern, TriggerError> repetitionPattern(
      const XmlNode& repetition);

  // A duration child ("Delay", "RandomDelay"): none when absent; an empty element is a zero
  // duration, whatever "i:nil" says.
  static std::expected<std::optional<TimeDuration>, TriggerError> duration(const XmlNode& parent,
                                                                           std::string_view name);
  // An interval child ("DaysInterval", "WeeksInterval"): 1 when absent.
  static std::expected<std::int64_t, TriggerError> intervalOrOne(const XmlNode& parent,
                                                                 std::string_view name);
  // The child's text as it stands; none when absent.
  static std::optional<std::string> text(const XmlNode& parent, std::string_view name);
  // The "DaysOfWeek" child, which must be there once.
  static std::expected<DaysOfWeek, TriggerError> daysOfWeek(const XmlNode& parent);

  // True when the text, after leading white space, an optional sign and leading zeros, begins
  // with "T", "t", "Y", "y" or a digit 1 to 9. Empty text is an error naming `name`.
  static std::expected<bool, TriggerError> booleanValue(std::string_view text,
                                                        std::string_view name);
  // "+" or "-" and decimal digits only, within the signed 64-bit range.
  static std::expected<std::int64_t, TriggerError> integerValue(std::string_view text,
                                                                std::string_view name);
};

}  // namespace zv
