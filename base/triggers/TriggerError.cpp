/*
 * Turns a trigger error into an English sentence, chosen by its code and filled with the name and,
 * for a failed conversion, the value.
 */
#include "base/triggers/TriggerError.h"

namespace zv {

std::string TriggerError::description() const {
  switch (code) {
    case TriggerErrorCode::MissingAttribute:
      return "The trigger attribute " + name + " is missing.";
    case TriggerErrorCode::UnrecognizedTrigger:
      return "The trigger type " + name + " is unrecognized.";
    case TriggerErrorCode::InvalidNode:
      return "The element " + name + " is missing or occurs more than once.";
    case TriggerErrorCode::TypeConversion:
      return "The value \"" + value + "\" of the element " + name + " is not valid.";
    case TriggerErrorCode::NoValue:
      return "The element " + name + " has no value.";
    case TriggerErrorCode::UnrecognizedDayOfTheWeek:
      return "The day of the week \"" + name + "\" is not recognized.";
  }
  // Reached only when the code holds a number that matches no enumerator, as a cast can produce.
  return "Unknown trigger error.";
}

}  // namespace zv
