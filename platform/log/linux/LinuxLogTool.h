#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/LogTool.h"

namespace platform {

// A folder of program log files to collect from, kept under `label` in the collection. `base`
// is taken as it is; the folders of `below` are opened one by one without following links,
// since a user's own folders are under that user's control.
struct LogFileFolder {
  std::string label;
  std::filesystem::path base;
  std::filesystem::path below;
};

struct LogSources {
  // Collect from the journal instead of the files.
  bool journal = false;
  std::vector<LogFileFolder> folders;
};

// The log tool of a Linux machine: levels go to the level file every program watches; entries
// come from the journal when one runs, else from the programs' own log files (root programs'
// folder and each local user's folder), filtered by subsystem.
class LinuxLogTool : public LogTool {
 public:
  // Collects from the sources given.
  LinuxLogTool(std::filesystem::path levelFile, LogSources sources);
  // Collects from the sources this machine has at the time of each collection.
  explicit LinuxLogTool(std::filesystem::path levelFile);

  // The level file under the system root and this machine's sources.
  static std::shared_ptr<LinuxLogTool> forThisMachine();
  // The journal when one runs, else the root programs' folder and each local user's folder.
  static LogSources sourcesOfThisMachine();

  std::string path() const override { return "log"; }
  LogToolResult collect(const std::vector<std::string>& subsystems,
                        const std::filesystem::path& output) override;
  LogToolResult setLevel(const std::string& subsystem, std::optional<LogLevel> level) override;

  // A log file larger than this is collected from its last part only.
  static constexpr std::uintmax_t kMaxFileBytes = 64ull << 20;

 private:
  std::filesystem::path levelFile_;
  std::optional<LogSources> sources_;
};

}  // namespace platform
