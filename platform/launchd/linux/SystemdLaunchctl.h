#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/launchd/JobDefinition.h"
#include "platform/launchd/Launchctl.h"

namespace platform {

// Jobs as systemd units. A boot job becomes a oneshot service named by its label and wanted by
// multi-user.target, so it runs at every start of the machine. A logon job becomes a template
// service "<label>@.service" wanted by user@.service, so that it runs, as root, when a user's
// first session starts the user's manager (as the original loads both into the system domain).
// Units are written to "/etc/systemd/system" and enabled or disabled with systemctl; in a
// temporary system root both happen inside the root ("systemctl --root"), with no systemd
// running. A boot-out of a job whose unit is not there answers "not loaded".
class SystemdLaunchctl : public Launchctl {
 public:
  static constexpr std::string_view kUnitFolder = "/etc/systemd/system";

  explicit SystemdLaunchctl(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  LaunchctlAnswer bootstrap(const std::filesystem::path& jobFile) override;
  LaunchctlAnswer bootout(const std::filesystem::path& jobFile) override;
  // In a temporary system root the unit is only enabled or disabled there: nothing runs in it.
  LaunchctlAnswer enableAndStart(const std::string& unit) override;
  LaunchctlAnswer stopAndDisable(const std::string& unit) override;
  // systemctl start, stop or restart of the daemon's unit (those of packaging/systemd), on the
  // running service manager.
  LaunchctlAnswer controlDaemon(DaemonControl action, const std::string& label) override;
  // The unit of one of the agent's daemons; nothing for another label.
  static std::optional<std::string_view> daemonUnit(std::string_view label);

  // The unit's file name for a job: "<label>.service" or "<label>@.service".
  static std::string unitName(const JobIdentity& job);
  // The unit that runs the job; fails for what a unit file cannot carry (a line break).
  static std::expected<std::string, std::string> unitText(const JobDefinition& job);

 private:
  // onRoot: in a temporary system root, on the root's unit files; now: also start or stop it
  // on the running service manager.
  LaunchctlAnswer systemctl(std::string_view verb, const std::string& unit, bool onRoot = true,
                            bool now = false) const;

  std::chrono::milliseconds timeout_;
};

}  // namespace platform
