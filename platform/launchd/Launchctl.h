#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/launchd/LaunchctlAnswer.h"
#include "platform/log/Logger.h"

namespace platform {

// Loads job property lists into the service manager's system domain and removes them again, as
// "launchctl bootstrap system <file>" and "launchctl bootout system <file>" do. A job file in the
// launch daemons folder is a boot job, one in the launch agents folder a logon job; each is named
// "<label>.plist". Every call returns within its backend's time limit.
class Launchctl {
 public:
  virtual ~Launchctl() = default;

  virtual LaunchctlAnswer bootstrap(const std::filesystem::path& jobFile) = 0;
  virtual LaunchctlAnswer bootout(const std::filesystem::path& jobFile) = 0;

  // The agent's own units (installed with the package, such as "qeld.service"): enabled and
  // started now, or stopped and disabled, as "systemctl enable --now" and "disable --now" do.
  virtual LaunchctlAnswer enableAndStart(const std::string& unit) = 0;
  virtual LaunchctlAnswer stopAndDisable(const std::string& unit) = 0;
  // One of the agent's own daemons, by its label: started, stopped, or stopped and started
  // again, as "launchctl bootstrap", "bootout" and "kickstart -k" do in the system domain.
  enum class DaemonControl { start, stop, restart };
  virtual LaunchctlAnswer controlDaemon(DaemonControl action, const std::string& label) = 0;
  static std::string_view verb(DaemonControl action);

  // The settings file that picks the recording backend in a temporary system root:
  // {"serviceManager": "recording"}. Root-owned, and ignored under the real root.
  static constexpr std::string_view kSettingsFile = "/etc/velmora/service-manager.json";

  // The backend for this machine: the recording one when the settings file asks for it inside a
  // temporary root, systemd when it manages the machine, otherwise none. `timeout` bounds each
  // call of the service manager's tool; a settings file that is not followed is logged there.
  static std::shared_ptr<Launchctl> forThisMachine(std::chrono::milliseconds timeout,
                                                   const Logger& logger);
};

}  // namespace platform
