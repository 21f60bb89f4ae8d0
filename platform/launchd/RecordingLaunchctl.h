#pragma once

#include <chrono>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "platform/launchd/JobDefinition.h"
#include "platform/launchd/Launchctl.h"
#include "platform/process/CommandRunner.h"

namespace platform {

// A stand-in service manager for tests and demos in a temporary system root: it keeps the jobs
// it has loaded in a file under the root, and runs the programs of every loaded job of a kind
// when told that the machine started ("boot") or a user logged in ("logon"), inside the root.
class RecordingLaunchctl : public Launchctl {
 public:
  static constexpr std::string_view kJobsFile = "/var/lib/velmora/loaded-jobs.json";

  struct LoadedJob {
    JobIdentity identity;
    std::string jobFile;  // logical path
  };
  struct Run {
    std::string label;
    std::expected<CommandResult, std::string> result;
  };

  explicit RecordingLaunchctl(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  // Loading a loaded job again answers 36, as launchctl does.
  LaunchctlAnswer bootstrap(const std::filesystem::path& jobFile) override;
  LaunchctlAnswer bootout(const std::filesystem::path& jobFile) override;
  // Units are only recorded: "enable <unit>" or "disable <unit>", in call order.
  LaunchctlAnswer enableAndStart(const std::string& unit) override;
  LaunchctlAnswer stopAndDisable(const std::string& unit) override;
  std::vector<std::string> unitChanges() const;
  // Recorded, in order, as "<verb> <label>" lines of kDaemonControlFile.
  LaunchctlAnswer controlDaemon(DaemonControl action, const std::string& label) override;
  static constexpr std::string_view kDaemonControlFile = "/var/lib/velmora/daemon-controls.log";
  std::vector<std::string> daemonControls() const;

  std::vector<LoadedJob> loadedJobs() const;
  // Runs the loaded jobs of the kind one after the other, each as its job file now says and
  // within the time limit; a job whose file cannot be read is reported with the reason.
  std::vector<Run> fire(JobKind kind) const;

 private:
  std::expected<std::vector<LoadedJob>, std::string> read() const;
  LaunchctlAnswer write(const std::vector<LoadedJob>& jobs) const;
  std::expected<CommandResult, std::string> run(const JobDefinition& job) const;

  std::chrono::milliseconds timeout_;
  mutable std::mutex mutex_;
  std::vector<std::string> unitChanges_;
};

}  // namespace platform
