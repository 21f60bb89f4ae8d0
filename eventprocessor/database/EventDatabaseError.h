#pragma once

#include <string>

namespace zv::eventprocessor {

// Why the event database could not be opened. The description is a fixed prefix followed by
// the cause's own description.
struct EventDatabaseError {
  // In this order. No Linux peer coordinates file access, so fileCoordinatorError is never
  // made here; it stays for the callers that tell the codes apart.
  enum class Code { couldNotOpenDatabaseFile, couldNotSetWALMode, fileCoordinatorError };

  Code code;
  std::string underlyingDescription;

  std::string description() const;
};

}  // namespace zv::eventprocessor
