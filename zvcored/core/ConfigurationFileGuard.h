#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/config/settings/AgentConfiguration.h"
#include "platform/filewatch/PathWatcher.h"

namespace zv {

// Keeps the agent configuration file readable while the core daemon runs. Every program of the
// agent reads the file, and the enforcement family takes its policies through it: a file that
// is emptied, cut or deleted would leave them on defaults until the next save, which may be a
// week away. So the file is watched, and a rejected one written again at once from the values
// the daemon holds (the rejected one kept beside it). A member of the wrong type, which the
// enforcement family refuses the file for, rejects it too, but for a list of enabled policies the
// daemon could not read and keeps as it was until it has one of its own.
class ConfigurationFileGuard {
 public:
  // Timing settings of the watch: how long a change may settle before the file is read, and
  // how often it looks while no file is at the path.
  static constexpr std::string_view kPauseSetting = "agentConfigurationWatchPause";
  static constexpr std::string_view kRetrySetting = "agentConfigurationWatchRetryInterval";

  // Starts watching the file (a logical path) at once.
  ConfigurationFileGuard(std::shared_ptr<AgentConfiguration> configuration, std::string filePath);
  ConfigurationFileGuard(const ConfigurationFileGuard&) = delete;
  ConfigurationFileGuard& operator=(const ConfigurationFileGuard&) = delete;

 private:
  std::shared_ptr<AgentConfiguration> configuration_;
  std::string filePath_;
  platform::PathWatcher watcher_;
};

}  // namespace zv
