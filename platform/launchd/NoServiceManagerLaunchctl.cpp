/*
 * Answers every request without touching the machine: no file is read and no process started, and
 * a job file's path only lends its name to a message. A boot-out answers "not loaded" and not a
 * plain failure, so a caller can tell through isNotLoaded() that there was nothing to remove. The
 * other requests answer kFailed with a text that names the job, unit or daemon.
 */
#include "platform/launchd/NoServiceManagerLaunchctl.h"

namespace platform {

LaunchctlAnswer NoServiceManagerLaunchctl::bootstrap(const std::filesystem::path& jobFile) {
  return LaunchctlAnswer::failed("No service manager runs on this machine; the job " +
                                 jobFile.filename().string() + " was written, not loaded.");
}

LaunchctlAnswer NoServiceManagerLaunchctl::bootout(const std::filesystem::path&) {
  return LaunchctlAnswer::notLoaded(
      "No service manager runs on this machine, so no job is loaded.");
}

LaunchctlAnswer NoServiceManagerLaunchctl::enableAndStart(const std::string& unit) {
  return LaunchctlAnswer::failed("No service manager runs on this machine; " + unit +
                                 " cannot be started.");
}

LaunchctlAnswer NoServiceManagerLaunchctl::stopAndDisable(const std::string& unit) {
  return LaunchctlAnswer::failed("No service manager runs on this machine; " + unit +
                                 " cannot be stopped.");
}

LaunchctlAnswer NoServiceManagerLaunchctl::controlDaemon(DaemonControl action,
                                                         const std::string& label) {
  return LaunchctlAnswer::failed("No service manager runs on this machine, so " + label +
                                 " cannot be told to " + std::string(verb(action)) + ".");
}

}  // namespace platform
