/*
 * Looks up the registration manager and asks it to register the agent again.
 */
#include "zvcored/tasks/commands/maintenance/VorRegistrationCommand.h"

namespace zv::tasks {

Command::Result VorRegistrationCommand::run(const CommandParameters&, const Uuid&) {
  const auto registration = services_.registrationManager();
  if (!registration)
    return std::unexpected(CommandFailure::passedOn("The registration manager is missing."));
  // Nothing is checked after this call, so success means only that the request was made.
  registration->registerAgent();
  return {};
}

}  // namespace zv::tasks
