#pragma once

#include <optional>
#include <string_view>

#include "base/xml/XmlNode.h"

namespace qel {

// One day's window of a time-of-day filter, in seconds since midnight.
struct DayTimeSpan {
  double start = 0;
  double end = 0;

  // From an element of two children by position, each an ISO 8601 time duration; nothing for
  // another number of children.
  static std::optional<DayTimeSpan> fromXmlNode(const zv::XmlNode& node);

  // "PT8H30M" is 30600: every "PT" goes, then hours before "H", minutes before "M" and seconds
  // before "S" are read as integers (anything else as 0) and added; days and other date parts
  // are not read ("P1D" is 0).
  static double convertPTToInterval(std::string_view text);

  friend bool operator==(const DayTimeSpan&, const DayTimeSpan&) = default;
};

}  // namespace qel
