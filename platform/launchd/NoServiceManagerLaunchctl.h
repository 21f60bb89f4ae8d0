#pragma once

#include "platform/launchd/Launchctl.h"

namespace platform {

// For a machine without a service manager: nothing can be loaded, so a bootstrap fails (the job
// file was written, not loaded) and a boot-out answers that the job is not loaded.
class NoServiceManagerLaunchctl : public Launchctl {
 public:
  LaunchctlAnswer bootstrap(const std::filesystem::path& jobFile) override;
  LaunchctlAnswer bootout(const std::filesystem::path& jobFile) override;
  // Nothing can be started or stopped: both fail.
  LaunchctlAnswer enableAndStart(const std::string& unit) override;
  LaunchctlAnswer stopAndDisable(const std::string& unit) override;
  LaunchctlAnswer controlDaemon(DaemonControl action, const std::string& label) override;
};

}  // namespace platform
