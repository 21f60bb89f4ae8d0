#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/triggers/Trigger.h"
#include "platform/launchd/Launchctl.h"
#include "platform/log/Logger.h"
#include "platform/plist/PropertyList.h"

namespace zv::tasks {

// Turns the boot and logon triggers of scheduled commands into launchd jobs: a job property
// list "com.velmora.agent.<item id>.trigger.<identifier>.plist" in the launch agents folder (logon
// triggers) or the launch daemons folder (the others), whose program is the control tool
// running the schedule and recording the run, loaded into the system domain. Job files are
// replaced in one step, so the service manager never reads half of one.
class LaunchdScheduler {
 public:
  explicit LaunchdScheduler(std::shared_ptr<platform::Launchctl> launchctl);

  // Writes (or rewrites, keeping keys it does not set) the job file and loads it. Fails with
  // the reason when the old file is no property list (nothing is written then), or when the
  // file cannot be written or loaded.
  std::expected<void, std::string> scheduleLaunchdTrigger(const std::string& itemId,
                                                          const Trigger& trigger,
                                                          std::string_view identifier);
  // Boots out and deletes the item's job files of the identifier from both folders. A job that
  // is not loaded counts as booted out; a failure is logged and leaves its file.
  void clearLaunchdSchedules(const std::string& itemId, std::string_view pattern);

  // The dictionary stored in the job file; empty when there is no file, it cannot be read or
  // its root is no dictionary. Fails when the file is read but is no property list.
  static std::expected<platform::PlistValue::Dictionary, std::string> schedule(
      const std::filesystem::path& file);

  std::filesystem::path agentsPlist() const;
  std::filesystem::path daemonsPlist() const;
  static std::string label(const std::string& itemId, std::string_view identifier);

 private:
  platform::Logger logger_;
  std::shared_ptr<platform::Launchctl> launchctl_;
};

}  // namespace zv::tasks
