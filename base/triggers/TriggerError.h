#pragma once

#include <string>

namespace zv {

enum class TriggerErrorCode {
  // The "Trigger" element has no "i:type" attribute.
  MissingAttribute,
  // "i:type" names no registered kind.
  UnrecognizedTrigger,
  // A required child element is missing or occurs more than once.
  InvalidNode,
  // A value that is not of its element's syntax.
  TypeConversion,
  // An element whose value may not be empty is.
  NoValue,
  // A "DaysOfWeek" text with a piece that names no day.
  UnrecognizedDayOfTheWeek,
};

// Why one trigger element could not be read. `name` is the attribute, kind or element concerned
// (for an unrecognised day, the element's whole text); `value` the offending text, if any.
struct TriggerError {
  TriggerErrorCode code;
  std::string name;
  std::string value;

  std::string description() const;
};

}  // namespace zv
