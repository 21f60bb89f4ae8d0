/*
 * Stands in for a real log tool: each call is recorded first, then fails or succeeds as the public
 * settings say, so failed calls show up in operations() too.
 */
#include "platform/log/RecordingLogTool.h"

#include <fstream>

namespace platform {

LogToolResult RecordingLogTool::collect(const std::vector<std::string>& subsystems,
                                        const std::filesystem::path& output) {
  {
    // The lock ends before whileCollecting runs, so that the callback can call operations() or
    // setLevel() on this object without deadlocking.
    std::lock_guard lock(mutex_);
    operations_.push_back({"collect", subsystems, output, std::nullopt});
  }
  if (whileCollecting) whileCollecting();
  if (failCollection) return {74, "", "collection failed"};
  std::error_code error;
  // create_directory returns false both for a folder that already exists and for a real error, so
  // either gives status 1.
  if (!std::filesystem::create_directory(output, error)) return {1, "", "output exists"};
  std::ofstream(output / "entries.log") << "collected entries\n";
  for (const auto& folder : extraFolders) {
    std::filesystem::create_directories(output / folder / "inner");
    std::ofstream(output / folder / "inner" / "data") << "data\n";
  }
  return {0, "collected", ""};
}

LogToolResult RecordingLogTool::setLevel(const std::string& subsystem,
                                         std::optional<LogLevel> level) {
  std::lock_guard lock(mutex_);
  operations_.push_back({"setLevel", {subsystem}, {}, level});
  if (failingSubsystems.contains(subsystem)) return {1, "", "cannot set " + subsystem};
  return {};
}

std::vector<RecordingLogTool::Operation> RecordingLogTool::operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

}  // namespace platform
