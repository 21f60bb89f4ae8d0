/*
 * Turns a command's own error into one English sentence, quoting name_ for a parameter or a remote
 * operation; an invalid proxy has no name to quote.
 */
#include "zvcored/tasks/commands/CommandError.h"

namespace zv::tasks {

std::string CommandError::description() const {
  switch (code_) {
    case Code::invalidParameter:
      return "Parameter \"" + name_ + "\" was missing or had an invalid value.";
    case Code::remoteCallTimedOut:
      return "The call to the remote object proxy command " + name_ + " timed out.";
    case Code::invalidRemoteObjectProxy:
      return "The remote object proxy was invalid (missing or incorrect type).";
  }
  return {};
}

}  // namespace zv::tasks
