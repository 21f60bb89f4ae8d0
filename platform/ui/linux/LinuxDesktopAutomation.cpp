/*
 * Logs each request and reports the two that return a result as not done.
 */
#include "platform/ui/linux/LinuxDesktopAutomation.h"

namespace platform::ui {

// The callback is dropped uncalled, so a caller must go by the false result.
bool LinuxDesktopAutomation::terminateSettingsApplication(std::function<void()>) {
  log_.debug("No settings application of this desktop can be asked to quit.");
  return false;
}

bool LinuxDesktopAutomation::openSettingsPane(const std::string& url) {
  log_.info("This desktop has no settings pane '{}' to open.", url);
  return false;
}

void LinuxDesktopAutomation::closeCannotOpenDialog() {
  log_.debug("This desktop shows no dialog for a refused application: nothing to close.");
}

}  // namespace platform::ui
