#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "platform/log/Logger.h"

namespace qel {

// What a process exit clears: the per-process state that other parts of the service keep. For
// an installer (its executable path ends with "/installer", in any case) its candidates, the
// current package and its pending installs, through the handler the install flows set; for any
// other process its just-in-time memberships. Then, for every exit: the rights managed for the
// pid (switched back in the rights database when no other process holds them), the System
// Settings launch information, a sudo's approved command it never launched, and the cached
// parent-process data. Without an execution controller in the service container nothing is
// cleared.
class QELProcessExitCleanup {
 public:
  using InstallerExitHandler = std::function<void(std::int32_t pid)>;

  static bool isInstaller(std::string_view executablePath);

  // The install flows' clean-up for an exiting installer; none until they set it.
  void setInstallerExitHandler(InstallerExitHandler handler);
  void processExit(std::int32_t pid, std::string_view executablePath) const;

 private:
  mutable std::mutex mutex_;
  InstallerExitHandler installerExited_;
  platform::Logger log_{"com.velmora.qel", "exit"};
};

}  // namespace qel
