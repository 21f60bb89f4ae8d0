/*
 * Picks an error's text by its code: a fixed sentence for the two agent errors, otherwise `detail`
 * unchanged.
 */
#include "zvcored/clientitems/ClientItemManagerError.h"

namespace zv {

std::string ClientItemManagerError::description() const {
  switch (code) {
    case Code::notRegistered:
      return "The agent is not registered.";
    case Code::miscellaneousError:
      return "A general agent error occurred.";
    case Code::databaseFailed:
    case Code::contractUnreadable:
    case Code::configurationNotSaved:
    case Code::scheduleNotUpdated:
    case Code::algorithmUnreadable:
    case Code::serverFailed:
      return detail;
  }
  // Reached only when `code` holds a value outside the enumerators.
  return detail;
}

}  // namespace zv
