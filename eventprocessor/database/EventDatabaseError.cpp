/*
 * Turns an event database error into one message: the code picks the prefix, and the cause's own
 * text follows unchanged.
 */
#include "eventprocessor/database/EventDatabaseError.h"

namespace zv::eventprocessor {

std::string EventDatabaseError::description() const {
  switch (code) {
    case Code::couldNotOpenDatabaseFile:
      return "Error while opening database file: " + underlyingDescription;
    case Code::couldNotSetWALMode:
      return "Error while setting WAL mode: " + underlyingDescription;
    case Code::fileCoordinatorError:
      return "Error from file coordinator: " + underlyingDescription;
  }
  // Reached only when code holds none of the three enumerators; the cause's text then goes out
  // without a prefix.
  return underlyingDescription;
}

}  // namespace zv::eventprocessor
