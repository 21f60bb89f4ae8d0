/*
 * Clears what the service remembers about a process once it has exited, choosing one step by
 * executable path and then running the steps common to both kinds. The controller and the
 * just-in-time manager are looked up at each exit, so a missing manager skips only its own step.
 */
#include "extension/endpointsecurity/QELProcessExitCleanup.h"

#include <string>

#include "enforcement/execution/QELExecutionController.h"
#include "enforcement/execution/QELSudoCommands.h"
#include "enforcement/execution/jit/QELJITManager.h"
#include "enforcement/policy/helpers/StringMatching.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "enforcement/policy/services/ServiceContainer.h"

namespace qel {

bool QELProcessExitCleanup::isInstaller(std::string_view executablePath) {
  // The leading slash makes "/usr/sbin/installer" match but not "/opt/myinstaller". The copy
  // supplies the terminating null that a string_view may lack.
  return ends_with(std::string(executablePath).c_str(), "/installer");
}

void QELProcessExitCleanup::setInstallerExitHandler(InstallerExitHandler handler) {
  std::lock_guard lock(mutex_);
  installerExited_ = std::move(handler);
}

void QELProcessExitCleanup::processExit(std::int32_t pid, std::string_view executablePath) const {
  log_.debug("NOTIFY_EXIT pid={} exec={}", pid, executablePath);
  const auto controller = ServiceContainer::getService<QELExecutionController>();
  if (!controller) {
    log_.error("Execution controller is nil.");
    return;
  }
  if (isInstaller(executablePath)) {
    log_.debug("NOTIFY_EXIT Installer detected.");
    InstallerExitHandler installerExited;
    {
      // Copied here and called after the lock is released: a handler that set a new handler would
      // otherwise deadlock on this mutex.
      std::lock_guard lock(mutex_);
      installerExited = installerExited_;
    }
    if (installerExited) installerExited(pid);
  } else {
    log_.debug("NOTIFY_EXIT removeManagedPid pid={}", pid);
    if (const auto jit = ServiceContainer::getService<QELJITManager>()) jit->removeManagedPid(pid);
  }
  controller->removeRightForPid(pid);
  controller->systemSettingsTracker().clearSystemSettingsExecutionCachesForPid(pid);
  controller->sudoCommands().sudoProcessExited(pid);
  QELProcInfo::processDidExitWithId(pid);
}

}  // namespace qel
