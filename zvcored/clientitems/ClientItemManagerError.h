#pragma once

#include <string>

#include "base/config/database/DatabaseError.h"

namespace zv {

// Why an operation of the client item store failed. The first two are the core daemon's agent
// errors; the others carry the failing layer's own description.
struct ClientItemManagerError {
  enum class Code {
    notRegistered,       // "The agent is not registered."
    miscellaneousError,  // "A general agent error occurred."
    databaseFailed,
    contractUnreadable,
    configurationNotSaved,
    scheduleNotUpdated,   // the task manager's own description
    algorithmUnreadable,  // a hash algorithm id that failed otherwise than by being unknown
    serverFailed,         // the server call's own description
  };

  Code code;
  std::string detail;
  // Another process held a lock on the database past its busy time-out: trying again helps.
  bool databaseBusy = false;

  static ClientItemManagerError notRegistered() { return {Code::notRegistered, {}}; }
  static ClientItemManagerError database(const DatabaseError& error) {
    return {Code::databaseFailed, error.description(), error.isBusy()};
  }
  static ClientItemManagerError server(std::string description) {
    return {Code::serverFailed, std::move(description)};
  }

  std::string description() const;
  friend bool operator==(const ClientItemManagerError&, const ClientItemManagerError&) = default;
};

}  // namespace zv
